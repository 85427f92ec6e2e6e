/*
 * Streams a gzip-compressed tar file into a staging folder while building a model of the tree it
 * describes. read_tar decodes headers and calls back for each named member and then for its bytes;
 * unpack_package adds the member to an ArchiveTree first and only then touches the disk. Links are
 * merely noted during the stream, because writing through one could leave the folder. Once all
 * files are closed, the links are resolved inside the model, created, and resolved again by the
 * file system. An error stops the work at once and leaves in place what was already written.
 */
#include "update/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <cstring>
#include <deque>
#include <vector>

namespace sw {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kMaxNameBytes = 4096;
// Bounds the memory one extended header can claim, as its text is held whole while it is parsed.
constexpr std::size_t kMaxPaxBytes = 1u << 20;
constexpr int kMaxLinkHops = 40;
// Stops the build on a platform whose PATH_MAX differs from the constant in the header.
static_assert(kPackagePathMax == PATH_MAX);

// Keeps empty pieces: "a//b/" gives "a", "", "b", "", and an empty path gives one empty piece.
// Callers that need clean pieces must drop them or pass a path from clean_name.
std::vector<std::string> split_path(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string join_path(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// A member name as a clean relative path; "" for the archive's top itself.
Result<std::string> clean_name(std::string_view name) {
  // Works piece by piece, so "./app//bin/" becomes "app/bin". A ".." is refused even where it
  // would stay inside, as in "a/../b".
  if (name.starts_with("/")) return fail("the package holds an absolute path");
  std::vector<std::string> kept;
  for (auto& piece : split_path(name)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return fail("the package holds a path outside its directory");
    kept.push_back(piece);
  }
  return join_path(kept, kept.size());
}

// A field that fills its whole width has no NUL; find then gives npos and substr keeps all of it.
std::string_view field(const char* block, std::size_t offset, std::size_t size) {
  std::string_view f(block + offset, size);
  return f.substr(0, f.find('\0'));
}

// An octal number field (spaces and NULs around it), or base-256 when its first byte has the high bit.
std::optional<std::uint64_t> number(const char* block, std::size_t offset, std::size_t size) {
  const auto* b = reinterpret_cast<const unsigned char*>(block + offset);
  if (b[0] & 0x80) {
    if (b[0] != 0x80) return std::nullopt;  // negative or too large
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < size; ++i) {
      // The next shift would push a set top byte out of the value, so such a number is refused.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | b[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < size && b[i] == ' ') ++i;
  std::uint64_t v = 0;
  bool any = false;
  for (; i < size && b[i] >= '0' && b[i] <= '7'; ++i) {
    // Leaves room for another octal digit without overflow. "0000755" followed by a NUL gives 493.
    if (v >> 60) return std::nullopt;
    v = v * 8 + (b[i] - '0');
    any = true;
  }
  for (; i < size; ++i)
    if (b[i] != ' ' && b[i] != '\0') return std::nullopt;
  // A blank field is no number, not zero; the caller decides whether that is an error.
  if (!any) return std::nullopt;
  return v;
}

// The sum covers the header's bytes as unsigned values, with the eight checksum bytes counted as
// spaces because the sum was formed before they were filled in.
bool checksum_ok(const char* block) {
  auto stated = number(block, 148, 8);
  if (!stated) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(block[i]);
  return sum == *stated;
}

// Reads exactly n bytes; fails on a short read.
Status read_exact(const ArchiveSource& read, char* out, std::size_t n) {
  // A source may return fewer bytes than asked, so this loops until n is used up. A zero return
  // before that is a truncated archive.
  while (n > 0) {
    auto got = read(out, n);
    if (!got) return fail(got.error());
    if (*got == 0) return fail("the package archive ends in the middle of a member");
    out += *got;
    n -= *got;
  }
  return {};
}

// Reads a member's data of `size` bytes (and its padding) and hands it on in pieces.
Status read_data(const ArchiveSource& read, std::uint64_t size, const std::function<Status(std::string_view)>& data) {
  std::vector<char> buf(64 * 1024);
  // Data is padded to whole blocks: 1000 bytes occupy 1024, all of which are read, but only the
  // first 1000 reach the callback. Callers limit size beforehand, so the rounding cannot wrap.
  std::uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
  std::uint64_t done = 0;
  while (done < padded) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), padded - done));
    if (auto s = read_exact(read, buf.data(), n); !s) return s;
    // With no callback the bytes are still read, which keeps the stream aligned on the next
    // header.
    if (done < size && data) {
      auto useful = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - done));
      if (auto s = data(std::string_view(buf.data(), useful)); !s) return s;
    }
    done += n;
  }
  return {};
}

// A pax extended header's records ("LEN key=value\n"): path, linkpath and size are taken.
Status read_pax(std::string_view text, std::optional<std::string>& path, std::optional<std::string>& link,
                std::optional<std::uint64_t>& size) {
  while (!text.empty()) {
    // LEN counts the entire record, its own digits and the newline included. In "18
    // path=app/a.txt\n" the space is at 2, so the record is the 14 characters from 3 on.
    auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return fail("the package archive has a malformed extended header");
    std::uint64_t len = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return fail("the package archive has a malformed extended header");
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so len stays near the text's length and cannot overflow, and the
      // record cannot reach past the end.
      if (len > text.size()) return fail("the package archive has a malformed extended header");
    }
    // Also keeps len - space - 2 below from going under zero.
    if (len <= space + 1 || text[len - 1] != '\n') return fail("the package archive has a malformed extended header");
    auto record = text.substr(space + 1, len - space - 2);
    text.remove_prefix(len);
    auto eq = record.find('=');
    if (eq == std::string_view::npos) return fail("the package archive has a malformed extended header");
    auto key = record.substr(0, eq);
    auto value = record.substr(eq + 1);
    // Other keys are ignored, and a repeated key replaces the earlier value.
    if (key == "path") path = std::string(value);
    else if (key == "linkpath") link = std::string(value);
    else if (key == "size") {
      std::uint64_t v = 0;
      // Nineteen decimal digits fit in 64 bits; twenty might not.
      if (value.empty() || value.size() > 19) return fail("the package archive has a malformed extended header");
      for (char c : value) {
        if (c < '0' || c > '9') return fail("the package archive has a malformed extended header");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = v;
    }
  }
  return {};
}

const char* kind_name(char type) {
  switch (type) {
    case '1': return "hard link";
    case '3': return "character device";
    case '4': return "block device";
    case '6': return "named pipe";
    case '7': return "contiguous file";
    default: return "member of an unknown kind";
  }
}

}  // namespace

Status read_tar(const ArchiveSource& read, const std::function<Status(const ArchiveMember&)>& member,
                const std::function<Status(std::string_view)>& data) {
  char block[kBlock];
  // Values from describing headers wait here across turns of the loop until the member they belong
  // to arrives.
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  std::optional<std::uint64_t> pax_size;
  std::uint64_t unpacked = 0, overhead = 0;
  std::size_t members = 0;
  // What is read besides the files' data, counted before it is read.
  auto count_overhead = [&](std::uint64_t bytes) -> Status {
    // One byte counts as 512 and 1000 bytes as 1024. The raw count is tested as well, because
    // rounding a value near the 64-bit limit could wrap to a small one. Since overhead never
    // passes the cap, the subtraction cannot go below zero.
    const std::uint64_t padded = bytes / kBlock * kBlock + (bytes % kBlock ? kBlock : 0);
    if (bytes > kPackageOverheadCap || padded > kPackageOverheadCap - overhead)
      return fail("the package archive's headers and skipped bytes exceed the size limit");
    overhead += padded;
    return {};
  };
  for (;;) {
    // Counting each header before reading it also bounds an endless run of describing headers,
    // which the member count does not see.
    if (auto s = count_overhead(kBlock); !s) return s;
    auto got = read(block, kBlock);
    if (!got) return fail(got.error());
    if (*got == 0) return {};  // no end blocks: accepted, as tar itself does
    if (*got < kBlock) {
      if (auto s = read_exact(read, block + *got, kBlock - *got); !s) return s;
    }
    // Must come before the checksum test, which would refuse an all-zero block for its blank
    // checksum field. One such block is enough to end the reading.
    if (std::all_of(block, block + kBlock, [](char c) { return c == '\0'; })) return {};  // the end
    if (!checksum_ok(block)) return fail("the package archive has a damaged header");
    auto size = number(block, 124, 12);
    if (!size) return fail("the package archive has a damaged header");
    const char type = block[156];
    // Headers that describe the next member.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      // Tested before the text is reserved, so a forged size cannot claim memory.
      if (*size > (type == 'x' || type == 'g' ? kMaxPaxBytes : kMaxNameBytes)) return fail("the package archive has an oversized header");
      if (auto s = count_overhead(*size); !s) return s;
      // A global header ('g') changes nothing we use: its bytes are skipped, never kept.
      if (type == 'g') {
        if (auto s = read_data(read, *size, nullptr); !s) return s;
        continue;
      }
      std::string text;
      text.reserve(static_cast<std::size_t>(*size));
      auto append = [&](std::string_view piece) -> Status {
        text.append(piece);
        return {};
      };
      if (auto s = read_data(read, *size, append); !s) return s;
      if (type == 'L') long_name = text.substr(0, text.find('\0'));
      else if (type == 'K') long_link = text.substr(0, text.find('\0'));
      else if (type == 'x') {
        if (auto s = read_pax(text, pax_path, pax_link, pax_size); !s) return s;
      }
      continue;
    }
    std::string name;
    // The pax path wins over the GNU long name, and both win over the header's own fields, which
    // hold only shortened names in that case.
    if (pax_path) name = *pax_path;
    else if (long_name) name = *long_name;
    else {
      name = std::string(field(block, 0, 100));
      // Only the POSIX form, with a NUL after "ustar", has a name prefix at this place. Prefix
      // "app/lib" and name "x.so" give "app/lib/x.so".
      const bool posix = std::memcmp(block + 257, "ustar\0", 6) == 0;
      if (posix && block[345] != '\0') name = std::string(field(block, 345, 155)) + "/" + name;
    }
    std::string link = pax_link ? *pax_link : long_link ? *long_link : std::string(field(block, 157, 100));
    // Replaces the header's size before any limit is applied, so the caps below test the size that
    // is really read.
    if (pax_size) size = pax_size;
    // These values describe one member only; kept longer, they would rename the next one.
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();
    pax_size.reset();
    if (++members > kPackageMemberCap) return fail("the package holds too many files");
    if (name.size() >= kPackagePathMax) return fail("the package holds a path longer than " + std::to_string(kPackagePathMax - 1) + " bytes");
    auto clean = clean_name(name);
    if (!clean) return fail(clean.error());
    ArchiveMember m;
    m.path = *clean;
    // An unreadable mode counts as 0, which makes the file non-executable rather than failing the
    // package.
    auto mode = number(block, 100, 8).value_or(0);
    if (type == '0' || type == '\0') {
      m.kind = ArchiveMember::Kind::File;
      m.size = *size;
      m.executable = (mode & 0111) != 0;
      // Compared with the room left, not as a sum, so a huge stated size cannot wrap past the cap.
      if (*size > kPackageUnpackedCap - unpacked) return fail("the unpacked package exceeds the size limit");
      unpacked += *size;
    } else if (type == '5') {
      m.kind = ArchiveMember::Kind::Folder;
    } else if (type == '2') {
      m.kind = ArchiveMember::Kind::Link;
      m.link_target = link;
      if (link.empty()) return fail("the package holds a link without a target");
      if (link.size() >= kPackagePathMax)
        return fail("the package holds a link (" + m.path + ") whose target is longer than " + std::to_string(kPackagePathMax - 1) +
                    " bytes");
    } else {
      return fail(std::string("the package holds a ") + kind_name(type) + " (" + name +
                  "), which an application folder may not hold");
    }
    // An entry such as "./" has an empty path after cleaning. It is accepted as a folder, but not
    // passed on, since the top already exists.
    if (m.path.empty() && m.kind != ArchiveMember::Kind::Folder) return fail("the package holds a member without a name");
    if (!m.path.empty()) {
      if (auto s = member(m); !s) return s;
    }
    if (m.kind != ArchiveMember::Kind::File && *size > kPackageUnpackedCap) return fail("the package archive has a damaged header");
    // Folders and links carry no data; any stated size is skipped all the same, and counted.
    if (m.kind != ArchiveMember::Kind::File) {
      if (auto s = count_overhead(*size); !s) return s;
    }
    if (auto s = read_data(read, *size, m.kind == ArchiveMember::Kind::File ? data : nullptr); !s) return s;
  }
}

// Walks down from the root one piece at a time and makes missing folders on the way: adding
// "a/b/c" to an empty tree makes folders a and b and then c with the member's own kind.
Status ArchiveTree::add(const ArchiveMember& m) {
  const auto parts = split_path(m.path);
  Node* cur = &root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    auto it = cur->children.find(parts[i]);
    if (it == cur->children.end()) {
      // Implied folders count too, so a few very deep paths cannot grow the tree beyond what the
      // member cap allows.
      if (nodes >= kPackageMemberCap) return fail("the package holds too many files");
      auto node = std::make_unique<Node>();
      node->parent = cur;
      if (last) {
        node->kind = m.kind;
        node->link_target = m.link_target;
      }
      it = cur->children.emplace(parts[i], std::move(node)).first;
      ++nodes;
      // The pointer stays valid as the tree grows, because each node is held by its own
      // unique_ptr.
      if (last && m.kind == ArchiveMember::Kind::Link) links.emplace(m.path, it->second.get());
    } else if (last) {
      // A folder may be named again, also after it was only implied by a deeper path; any other
      // repetition would leave open which member counts.
      if (!(it->second->kind == ArchiveMember::Kind::Folder && m.kind == ArchiveMember::Kind::Folder))
        return fail("the package holds " + m.path + " twice");
    } else if (it->second->kind != ArchiveMember::Kind::Folder) {
      // A link counts as no folder here, so a member placed below a link is refused and every
      // parent path consists of real folders.
      return fail("the package holds " + m.path + " below " + join_path(parts, i + 1) + ", which is not a folder");
    }
    cur = it->second.get();
  }
  return {};
}

Status ArchiveTree::check_links() const {
  for (const auto& [path, link] : links) {
    const auto outside = fail("the package holds a link (" + path + ") that leads outside its folder");
    // Where the walk stands: the folders from the top down (the link's own folder to begin with).
    std::vector<const Node*> cur;
    for (const Node* n = link->parent; n; n = n->parent) cur.push_back(n);
    std::reverse(cur.begin(), cur.end());
    std::deque<std::string_view> todo;
    auto push_target = [&](std::string_view target) -> bool {
      if (target.empty() || target.starts_with("/")) return false;
      std::vector<std::string_view> pieces;
      for (std::size_t i = 0; i <= target.size();) {
        auto j = std::min(target.find('/', i), target.size());
        pieces.push_back(target.substr(i, j - i));
        i = j + 1;
      }
      // A nested link's target goes before the remaining pieces, because it must be resolved
      // first, starting from the folder that holds the link. The views point into the nodes' own
      // strings, which do not change during the check.
      todo.insert(todo.begin(), pieces.begin(), pieces.end());
      return true;
    };
    if (!push_target(link->link_target)) return outside;
    int hops = 0;
    while (!todo.empty()) {
      const std::string_view piece = todo.front();
      todo.pop_front();
      if (piece.empty() || piece == ".") continue;
      if (piece == "..") {
        // Only the top is left, so one more step up would leave the tree.
        if (cur.size() == 1) return outside;
        cur.pop_back();
        continue;
      }
      const Node* folder = cur.back();
      auto it = folder->children.find(piece);
      if (it == folder->children.end()) return fail("the package holds a link (" + path + ") to nothing");
      const Node* next = it->second.get();
      if (next->kind == ArchiveMember::Kind::Link) {
        // Counts the links met on the way, not the starting one. A link to itself is met again on
        // each turn and fails at the 41st.
        if (++hops > kMaxLinkHops) return fail("the package holds links (" + path + ") that lead in a circle");
        if (!push_target(next->link_target)) return outside;
      } else if (next->kind == ArchiveMember::Kind::File) {
        // A file can only end a path; a further name or ".." after it is refused.
        if (std::any_of(todo.begin(), todo.end(), [](auto p) { return !p.empty() && p != "."; }))
          return fail("the package holds a link (" + path + ") through a file");
        cur.push_back(next);
      } else {
        cur.push_back(next);
      }
    }
  }
  return {};
}

namespace {

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so each descriptor is
// closed once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<std::string> os_fail(const std::string& what, int err) { return fail(what + ": " + os_error_text(err)); }

// The folder `parts[0..n)` below `root`, made (mode 0755) where missing; no link is ever followed.
Result<Fd> open_folder(int root, const std::vector<std::string>& parts, std::size_t n) {
  // Works on a duplicate, so closing cur on the way down leaves the caller's root open. With n at
  // 0 the result is that duplicate.
  Fd cur(::dup(root));
  if (cur.fd < 0) return os_fail("could not open the staging folder", errno);
  for (std::size_t i = 0; i < n; ++i) {
    // An existing entry is no error here; the openat below then fails if it is a link or not a
    // folder.
    if (::mkdirat(cur.fd, parts[i].c_str(), 0700) != 0 && errno != EEXIST)
      return os_fail("could not create " + join_path(parts, i + 1), errno);
    Fd next(::openat(cur.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return os_fail("could not open " + join_path(parts, i + 1), errno);
    // The mode given to mkdirat is narrowed by the umask, while fchmod sets it exactly.
    if (::fchmod(next.fd, 0755) != 0) return os_fail("could not set the mode of " + join_path(parts, i + 1), errno);
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

Status unpack_package(const fs::path& archive, const fs::path& root) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.fd < 0) return os_fail("could not open the staging folder", errno);
  if (::fchmod(root_fd.fd, 0755) != 0) return os_fail("could not set the staging folder's mode", errno);
  int raw = ::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return os_fail("could not open the package", errno);
  // On success the stream owns raw and gzclose closes it; on failure raw must still be closed by
  // hand.
  gzFile gz = gzdopen(raw, "rb");
  if (!gz) {
    ::close(raw);
    return fail("could not read the package");
  }
  struct CloseGz {
    gzFile g;
    ~CloseGz() { gzclose(g); }
  } close_gz{gz};
  ArchiveSource source = [gz](char* out, std::size_t n) -> Result<std::size_t> {
    // gzread takes an unsigned length and returns an int, so the request is capped at 2^30. A
    // shorter read is fine, as the readers loop.
    int got = gzread(gz, out, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
    if (got < 0) return fail("the package is not a readable gzip archive");
    return static_cast<std::size_t>(got);
  };
  ArchiveTree tree;
  Fd file;  // the file being written
  std::string file_name;
  auto finish_file = [&]() -> Status {
    if (file.fd < 0) return {};
    Fd done = std::move(file);
    // Closed by hand because close can report a write error that the destructor would drop. The
    // descriptor is taken out first, so the destructor does not close it again.
    if (::close(std::exchange(done.fd, -1)) != 0) return os_fail("could not write " + file_name, errno);
    return {};
  };
  auto on_member = [&](const ArchiveMember& m) -> Status {
    if (auto s = finish_file(); !s) return s;
    // The model refuses duplicates and members below non-folders before anything is made on disk.
    if (auto s = tree.add(m); !s) return s;
    auto parts = split_path(m.path);
    if (m.kind == ArchiveMember::Kind::Link) return {};  // made last
    if (m.kind == ArchiveMember::Kind::Folder) {
      auto f = open_folder(root_fd.fd, parts, parts.size());
      return f ? Status{} : fail(f.error());
    }
    auto parent = open_folder(root_fd.fd, parts, parts.size() - 1);
    if (!parent) return fail(parent.error());
    // O_EXCL refuses an existing name, including two names the model holds apart but a
    // case-insensitive file system treats as one.
    Fd f(::openat(parent->fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.fd < 0) return os_fail("could not create " + m.path, errno);
    if (::fchmod(f.fd, m.executable ? 0755 : 0644) != 0) return os_fail("could not set the mode of " + m.path, errno);
    file = std::move(f);
    file_name = m.path;
    return {};
  };
  auto on_data = [&](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      // write may take only part of the bytes, so the rest is offered again. A file is open here,
      // since read_tar sends data only after a regular file's member.
      auto n = ::write(file.fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail("could not write " + file_name, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  if (auto s = read_tar(source, on_member, on_data); !s) return s;
  // The last file has no following member to close it.
  if (auto s = finish_file(); !s) return s;
  if (auto s = tree.check_links(); !s) return s;
  for (const auto& [path, link] : tree.links) {
    // Parents are opened without following links, so links already made in this loop cannot
    // redirect a later one.
    auto parts = split_path(path);
    auto parent = open_folder(root_fd.fd, parts, parts.size() - 1);
    if (!parent) return fail(parent.error());
    if (::symlinkat(link->link_target.c_str(), parent->fd, parts.back().c_str()) != 0) return os_fail("could not create " + path, errno);
  }
  // What the file system now resolves must agree with the check above.
  std::error_code ec;
  // The root is resolved too; otherwise a link in the path above it would make every result look
  // outside.
  const auto top = fs::canonical(root, ec);
  if (ec) return fail("the unpacked package cannot be read: " + ec.message());
  for (const auto& [path, link] : tree.links) {
    auto resolved = fs::canonical(root / path, ec);
    // A link that cannot be resolved is treated as leading outside. With top /s/root,
    // /s/root/lib/x gives "lib/x" and passes, while /s/other gives "../other" and is refused.
    auto rel = ec ? fs::path("..") : resolved.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") return fail("the package holds a link (" + path + ") that leads outside its folder");
  }
  return {};
}

}  // namespace sw
