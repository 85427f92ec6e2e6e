// The update package's reader over archives made by Python's tarfile module (members of every kind,
// modes and links as a hostile signer could pack them), unpacked into real folders.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "update/package_archive.h"
#include "support/test_support.h"
#include "util/json.h"

extern char** environ;

namespace sw {
namespace {

namespace fs = std::filesystem;

// Members as [name, kind, mode, data or link target]; kind is one of file, dir, link, fifo, chr, hard.
constexpr const char* kMaker = R"py(
import io, json, sys, tarfile
kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "link": tarfile.SYMTYPE, "fifo": tarfile.FIFOTYPE,
         "chr": tarfile.CHRTYPE, "hard": tarfile.LNKTYPE}
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.GNU_FORMAT) as t:
    for name, kind, mode, extra in json.loads(sys.argv[2]):
        i = tarfile.TarInfo(name)
        i.type = kinds[kind]
        i.mode = mode
        data = b""
        if kind == "file":
            data = extra.encode()
            i.size = len(data)
        elif kind in ("link", "hard"):
            i.linkname = extra
        t.addfile(i, io.BytesIO(data) if data else None)
)py";

// Pax archives of hostile shapes: members as [name, kind, stated size, link target, times], kind one
// of dir, link, file or global (a global extended header of the stated size, filled with bytes);
// a member is written `times` times (names then get a number), its data only when it is a file.
constexpr const char* kPaxMaker = R"py(
import io, json, sys, tarfile
kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "link": tarfile.SYMTYPE, "global": tarfile.XGLTYPE}
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT, compresslevel=1) as t:
    for name, kind, size, link, times in json.loads(sys.argv[2]):
        for n in range(times):
            i = tarfile.TarInfo(name if times == 1 else "%s%d" % (name, n))
            i.type = kinds[kind]
            i.size = size
            i.linkname = link
            data = None
            if kind in ("file", "global"):
                data = io.BytesIO(b"g" * size)
            t.addfile(i, data)
)py";

void run_maker(const char* maker, const fs::path& out, const Json& members) {
  std::vector<std::string> args{"python3", "-c", maker, out.string(), members.dump()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void make_archive(const fs::path& out, const Json& members) { run_maker(kMaker, out, members); }

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// What an application folder may not hold is refused, and nothing outside the staging folder is touched.
TEST(PackageArchive, RefusesWhatAnApplicationFolderMayNotHold) {
  test::TempDir dir;
  struct Case {
    const char* what;
    Json members;
    std::string error;
  };
  const Case cases[] = {
      {"links that each stay inside by their text", Json::parse(R"([["d","dir",493,""],["d/l2","link",511,".."],
         ["l1","link",511,"d/l2/.."],["l1/escaped","file",420,"x"]])"),
       "the package holds l1/escaped below l1, which is not a folder"},
      {"a chain of links that climbs out", Json::parse(R"([["d","dir",493,""],["d/l2","link",511,".."],["l1","link",511,"d/l2/.."]])"),
       "the package holds a link (l1) that leads outside its folder"},
      {"an absolute link", Json::parse(R"([["etc","link",511,"/etc"]])"), "the package holds a link (etc) that leads outside its folder"},
      {"a link to a missing file", Json::parse(R"([["x","link",511,"nothing"]])"), "the package holds a link (x) to nothing"},
      {"links in a circle", Json::parse(R"([["a","link",511,"b"],["b","link",511,"a"]])"),
       "the package holds links (a) that lead in a circle"},
      {"a link through a file", Json::parse(R"([["f","file",420,"x"],["x","link",511,"f/.."]])"),
       "the package holds a link (x) through a file"},
      {"a named pipe", Json::parse(R"([["pipe","fifo",420,""]])"),
       "the package holds a named pipe (pipe), which an application folder may not hold"},
      {"a device", Json::parse(R"([["dev","chr",420,""]])"),
       "the package holds a character device (dev), which an application folder may not hold"},
      {"a hard link", Json::parse(R"([["f","file",420,"x"],["h","hard",420,"f"]])"),
       "the package holds a hard link (h), which an application folder may not hold"},
      {"a name twice", Json::parse(R"([["f","file",420,"x"],["f","link",511,"g"]])"), "the package holds f twice"},
      {"a climbing name", Json::parse(R"([["a/../../x","file",420,"x"]])"), "the package holds a path outside its directory"},
      {"an absolute name", Json::parse(R"([["/tmp/x","file",420,"x"]])"), "the package holds an absolute path"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto archive = dir.path() / ("case" + std::to_string(n) + ".tar.gz");
    auto root = dir.path() / ("root" + std::to_string(n++));
    make_archive(archive, c.members);
    fs::create_directory(root);
    auto s = unpack_package(archive, root);
    EXPECT_FALSE(s) << c.what;
    if (!s) {
      EXPECT_EQ(s.error(), c.error) << c.what;
    }
  }
  EXPECT_FALSE(fs::exists(dir.path() / "escaped"));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

// What a package costs is bounded at its headers: a path or link target longer than the system
// allows, bytes stated for folders and links and global headers are refused before they are read or
// stored, however small the package.
TEST(PackageArchive, LimitsHoldAtTheHeader) {
  test::TempDir dir;
  std::string deep, long_target;
  for (int i = 0; i < 2600; ++i) deep += "a/";
  for (int i = 0; i < 2500; ++i) long_target += "./";
  struct Case {
    const char* what;
    Json members;
    std::string error;
  };
  const Case cases[] = {
      {"a path 2,600 folders deep", Json::array({Json::array({deep + "f", "file", 1, "", 1})}),
       "the package holds a path longer than 4095 bytes"},
      {"a link target longer than a path may be",
       Json::array({Json::array({"f", "file", 1, "", 1}), Json::array({"l", "link", 0, long_target + "f", 1})}),
       "the package holds a link (l) whose target is longer than 4095 bytes"},
      {"a folder stating 300 MiB", Json::array({Json::array({"d", "dir", 300 << 20, "", 1})}),
       "the package archive's headers and skipped bytes exceed the size limit"},
      {"a link stating 300 MiB", Json::array({Json::array({"f", "file", 1, "", 1}), Json::array({"l", "link", 300 << 20, "f", 1})}),
       "the package archive's headers and skipped bytes exceed the size limit"},
      {"global headers of 1 MiB, 260 times", Json::array({Json::array({"g", "global", 1 << 20, "", 260}), Json::array({"f", "file", 1, "", 1})}),
       "the package archive's headers and skipped bytes exceed the size limit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto archive = dir.path() / ("limit" + std::to_string(n) + ".tar.gz");
    auto root = dir.path() / ("limit-root" + std::to_string(n++));
    run_maker(kPaxMaker, archive, c.members);
    fs::create_directory(root);
    auto s = unpack_package(archive, root);
    EXPECT_FALSE(s) << c.what;
    if (!s) {
      EXPECT_EQ(s.error(), c.error) << c.what;
    }
  }
}

// Deep trees are stored by their pieces: 66 chains of 1,500 folders each are 99,066 entries of one
// byte, and the next chain passes the entry cap.
TEST(PackageArchive, DeepTreesAreKeptOncePerFolder) {
  ArchiveTree tree;
  std::string chain;
  for (int i = 0; i < 1500; ++i) chain += "/d";
  for (int top = 0; top < 66; ++top) ASSERT_TRUE(tree.add({ArchiveMember::Kind::Folder, "t" + std::to_string(top) + chain}));
  EXPECT_EQ(tree.nodes, 66u * 1501u);
  auto s = tree.add({ArchiveMember::Kind::Folder, "t66" + chain});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "the package holds too many files");
  // A link down one chain and back up resolves through the stored folders.
  std::string down = "t0" + chain, up;
  for (int i = 0; i < 1500; ++i) up += "../";
  ArchiveTree small;
  ASSERT_TRUE(small.add({ArchiveMember::Kind::Folder, down}));
  ASSERT_TRUE(small.add({ArchiveMember::Kind::Link, down + "/back", up + "../t0"}));
  EXPECT_TRUE(small.check_links());
}

// Modes are the folder's own whatever the archive and the umask say: 0755 for folders and programs,
// 0644 for other files, never set-id bits or world-writable; links that stay inside are kept.
TEST(PackageArchive, ModesAreNormalisedAndInsideLinksKept) {
  test::TempDir dir;
  auto archive = dir.path() / "good.tar.gz";
  make_archive(archive, Json::parse(R"([["./","dir",511,""],["bin","dir",1023,""],["lib/deep","dir",511,""],
      ["prog","file",3583,"#!/bin/sh\n"],["notes.txt","file",438,"hello"],["lib/deep/x","file",2048,"y"],
      ["bin/stillwend","link",511,"../prog"],["lib/up","link",511,"deep/../../notes.txt"]])"));
  auto root = dir.path() / "root";
  fs::create_directory(root);
  const mode_t old = ::umask(0);
  auto s = unpack_package(archive, root);
  ::umask(old);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(mode_of(root), 0755u);
  for (auto d : {"bin", "lib", "lib/deep"}) EXPECT_EQ(mode_of(root / d), 0755u) << d;
  EXPECT_EQ(mode_of(root / "prog"), 0755u);
  EXPECT_EQ(mode_of(root / "notes.txt"), 0644u);
  EXPECT_EQ(mode_of(root / "lib/deep/x"), 0644u);
  EXPECT_EQ(fs::read_symlink(root / "bin/stillwend"), "../prog");
  std::ifstream in(root / "lib/up");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hello");
}

// Read through the tree model alone, the chained links of a hostile package resolve as the file
// system resolves them.
TEST(PackageArchive, LinkResolutionFollowsEachLinkWhereItStands) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    bool inside;
  };
  const Case cases[] = {
      {{{"d/l2", ".."}, {"l1", "d/l2/.."}}, false},
      {{{"d/l2", "."}, {"l1", "d/l2/.."}}, true},
      {{{"d/l2", "../d"}, {"l1", "d/l2/l2/l2/.."}}, true},
      {{{"d/l2", "../.."}, {"l1", "d"}}, false},
      {{{"a", "d/../d/./f"}}, true},
  };
  for (const auto& c : cases) {
    ArchiveTree tree;
    ArchiveMember folder{ArchiveMember::Kind::Folder, "d"}, file{ArchiveMember::Kind::File, "d/f"};
    ASSERT_TRUE(tree.add(folder));
    ASSERT_TRUE(tree.add(file));
    for (auto& [name, target] : c.links) ASSERT_TRUE(tree.add({ArchiveMember::Kind::Link, name, target}));
    EXPECT_EQ(static_cast<bool>(tree.check_links()), c.inside) << c.links.back().first << " -> " << c.links.back().second;
  }
}

}  // namespace
}  // namespace sw
