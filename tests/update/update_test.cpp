/*
 * Runs the update commands against a real release host on the loopback interface, with packages
 * packed by tar and signed by minisign. Release builds the keys and packages once for the suite
 * and starts the host; each test then writes the manifest the host serves, invokes a command
 * through the fixture and looks at the answer, the audit log, the progress events and the install
 * folder. Environment variables lead the commands to the host, the test key and the fixture's
 * folder. The last tests start real child programs, to cover the restart, file permissions and an
 * exit during a download.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "update/update.h"
#include "support/test_paths.h"
#include "support/test_support.h"
#include "app/startup.h"

// Handed to the spawned programs, so they also see the variables that Release and the fixture set
// with setenv.
extern char** environ;

using namespace sw;
using test::invoke;
namespace fs = std::filesystem;

namespace {

const std::string kHost = "releases.stillwend.app";  // the build's release host, mapped to loopback

// A file that cannot be opened reads as an empty string instead of throwing, so a missing file
// shows up as a failed comparison in the test, and run_installed can ask for a report that was not
// written yet.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates missing parent folders and replaces earlier content, so tests can name deep paths
// directly and write the manifest over and over.
void write_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Runs a tool directly and waits; true when it exits 0.
bool run(std::vector<std::string> args, const fs::path& cwd = {}) {
  // The pointers lead into the strings of args, which must stay unchanged until the spawn call has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool ended by a signal counts as failed too: WIFEXITED is false then, and its exit status
  // would mean nothing.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Records the restart request instead of acting on it, so the test process survives a successful
// install and can check how often and with which program a restart was asked for.
struct RestartCountingApp : test::FakeAppHandle {
  using FakeAppHandle::FakeAppHandle;
  void request_restart(fs::path program) override {
    ++restarts;
    restarted = std::move(program);
  }
  int restarts = 0;
  fs::path restarted;
};

// One release host, two key pairs and the packages for the whole suite.
struct Release {
  // Declared first because served and keys are built from its path. It is also destroyed after the
  // destructor's body has run, so the host is stopped before its files are removed.
  test::TempDir dir;
  fs::path served = dir.path() / "www", keys = dir.path() / "keys";
  pid_t server = -1;
  std::string good_package;

  // One tree is packed several times while it changes: without the marker, then with it as the
  // good package, then with a link that leads outside. The order of these steps decides what each
  // package holds, so a file added to the tree earlier ends up in the later packages as well. Any
  // failed step throws, since no test could run without the full set.
  Release() {
    fs::create_directories(served / "stillwend");
    fs::create_directories(keys);
    // Key "a" becomes the one the commands are told to trust; "b" is a valid key of the wrong
    // signer, for the key id mismatch.
    for (auto k : {"a", "b"})
      if (!run({"minisign", "-G", "-W", "-f", "-p", (keys / (std::string(k) + ".pub")).string(), "-s",
                (keys / (std::string(k) + ".key")).string()}))
        throw std::runtime_error("minisign -G failed");
    // The new application directory, packed as its contents.
    auto tree = dir.path() / "tree";
    write_file(tree / "version.txt", "0.2.0");
    write_file(tree / "bin" / "stillwend", "new program");
    // The new main program reports that it ran, from where, and whether the single-instance lock of the
    // data folder beside the report was free (the old program held it until the restart), into the file
    // it is given.
    write_file(tree / kMainProgramName,
               "#!/bin/sh\nlock=\"$(dirname \"$1\")/data/.instance-lock\"\n"
               "if flock -n \"$lock\" true; then state=free; else state=held; fi\n"
               "printf 'started 0.2.0 from %s, instance lock %s\\n' \"$0\" \"$state\" >> \"$1\"\n");
    // Set before packing because tar records the mode, and the unpacked script has to be
    // executable for the restart to run it.
    fs::permissions(tree / kMainProgramName, fs::perms::owner_all);
    // Without the marker first: a signed package that is not an application folder.
    if (!run({"tar", "-czf", (served / "stillwend" / "nomarker-0.2.0.tar.gz").string(), "-C", tree.string(), "."}))
      throw std::runtime_error("tar failed");
    write_file(tree / kInstallMarkerName, kInstallMarkerText);
    if (!run({"tar", "-czf", (served / "stillwend" / "stillwend-0.2.0.tar.gz").string(), "-C", tree.string(), "."}))
      throw std::runtime_error("tar failed");
    // A link out of the folder (its name is harmless; where it points is not).
    fs::create_symlink("/etc", tree / "etc");
    if (!run({"tar", "-czf", (served / "stillwend" / "link-0.2.0.tar.gz").string(), "-C", tree.string(), "."}))
      throw std::runtime_error("tar failed");
    fs::remove(tree / "etc");
    // Kept in memory so that tests can compare the reported byte counts with the package's real
    // size.
    good_package = read_file(served / "stillwend" / "stillwend-0.2.0.tar.gz");
    write_file(served / "stillwend" / "broken-0.2.0.tar.gz", "signed, but not an archive");
    // A signed package whose member climbs out of the directory it is unpacked into.
    write_file(dir.path() / "outside.txt", "escaped");
    // With -P tar keeps the leading "../" of the member's name, which it would otherwise strip, so
    // the package really holds a path that climbs out.
    if (!run({"tar", "-czPf", (served / "stillwend" / "escape-0.2.0.tar.gz").string(), "-C", tree.string(), "version.txt",
              "../outside.txt"}))
      throw std::runtime_error("tar -P failed");

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The host's standard output goes into the pipe, over which it tells the port it listens on.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = test::source_path("tests/update/update_host.py").string();
    std::vector<std::string> args{"python3", script, served.string(), kHost, keys.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&server, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its own copy of the write end; while it stayed open, the loop below
    // would wait forever if the host died without printing a line.
    close(out[1]);
    // Reads one byte at a time up to the first newline. The read also makes the constructor wait
    // until the host has announced itself; if it ends without a line, the port stays empty and the
    // setup throws.
    std::string port;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') port += c;
    close(out[0]);
    if (port.empty()) throw std::runtime_error("release host did not start");
    // Set in this process's environment, so commands run here and child programs both pick them
    // up. The mapping has the form host=port: the release host's name, an equals sign and the
    // number read from the pipe.
    setenv("STILLWEND_TEST_CONNECT_TO", (kHost + "=" + port).c_str(), 1);
    setenv("STILLWEND_TEST_CA_FILE", (keys / "ca.pem").c_str(), 1);
    setenv("STILLWEND_TEST_CATALOG_PUBLIC_KEY", read_file(keys / "a.pub").c_str(), 1);
  }
  ~Release() {
    if (server > 0) {
      // The host is reaped after the signal, so it is gone, and not left as a zombie, when the
      // temporary folder is deleted.
      kill(server, SIGTERM);
      waitpid(server, nullptr, 0);
    }
  }
  // The signature file text of `file` under key `key` with `comment` as trusted comment.
  std::string sign(const std::string& file, const std::string& key, const std::string& comment) {
    // The same file is used for each signature; the text is read back at once, so an earlier
    // result is not changed by a later call.
    auto sig = dir.path() / "sig.minisig";
    std::vector<std::string> args{"minisign", "-S", "-s", (keys / (key + ".key")).string(), "-m", (served / "stillwend" / file).string(),
                                  "-x", sig.string()};
    // With no comment given, -t is left out and minisign writes its default trusted comment, which
    // does not state the version in the form the update expects.
    // DownloadFailuresLeaveTheInstalledVersion uses this.
    if (!comment.empty()) args.insert(args.end(), {"-t", comment});
    if (!run(args)) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }
  // The host is shared by the suite, so a manifest stays in place after its test. Each test must
  // write its own before it invokes a command that reads one.
  void manifest(const Json& m) { write_file(served / "stillwend" / "latest.json", m.dump()); }
  // The full form of a manifest, with the package listed under this build's platform key. Url and
  // signature are taken as given and need not fit together, which is how the failing cases are
  // made.
  Json newer(const std::string& url, const std::string& signature) {
    return Json{{"version", "0.2.0"},
                {"notes", "Faster loading."},
                {"pub_date", "2026-11-29T22:00:00.120Z"},
                {"platforms", {{kUpdatePlatformKey, {{"url", url}, {"signature", signature}}}}}};
  }
};

// Created in SetUpTestSuite rather than as a static object, so the keys, packages and host process
// exist only once this suite runs, not when a filter selects other tests.
Release* release = nullptr;

struct UpdateTest : ::testing::Test {
  static void SetUpTestSuite() { release = new Release(); }
  static void TearDownTestSuite() { delete release; }

  Runtime runtime{2, 2};
  test::TempDir dir;
  fs::path install = dir.path() / "opt" / "stillwend";
  std::shared_ptr<RestartCountingApp> app = std::make_shared<RestartCountingApp>(dir.path() / "data");
  std::shared_ptr<ManagedStates> states =
      std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  // A reference into the object that states holds, so tests can set flags before a command and
  // read them after it. It is valid as long as states is.
  AppState& state = *states->app();

  // Lays down a marked 0.1.0 folder and points the commands at it. The package holds no
  // old-only.txt, so whether that file is still there tells a replaced folder from one that was
  // merely written over.
  void SetUp() override {
    write_file(install / "version.txt", "0.1.0");
    write_file(install / "old-only.txt", "left from 0.1.0");
    write_file(install / kInstallMarkerName, kInstallMarkerText);
    setenv("STILLWEND_TEST_INSTALL_DIR", install.c_str(), 1);
  }
  std::string url(const std::string& file, const std::string& query = "") {
    return "https://" + kHost + "/stillwend/" + file + query;
  }
  std::vector<std::string> log_outcomes() {
    // Taken because a command may be adding an entry on another thread while the test reads the
    // log.
    std::lock_guard l(state.privacy->audit_log_mu);
    std::vector<std::string> out;
    for (const auto& e : state.privacy->audit_log) out.push_back(e.outcome);
    return out;
  }
  std::vector<Json> progress() {
    std::vector<Json> out;
    for (auto& [name, payload] : app->events())
      if (name == "update-download-progress") out.push_back(payload);
    return out;
  }
  // Both conditions are needed: the version text shows that no new file was written over the old
  // one, and old-only.txt shows that the folder was not swapped.
  bool untouched() { return read_file(install / "version.txt") == "0.1.0" && fs::exists(install / "old-only.txt"); }
};

}  // namespace

// A folder the package manager lists is refused even when it is marked and writable (as for root).
TEST(UpdateRules, PackageManagersFolderIsRefusedEvenWhenWritable) {
  test::TempDir dir;
  auto app = dir.path() / "usr" / "lib" / "stillwend";
  write_file(app / kInstallMarkerName, kInstallMarkerText);
  auto info = dir.path() / "dpkg-info";
  write_file(info / "other.list", app.string() + "\n");
  EXPECT_TRUE(check_install_target(app, info));  // listed by another package's name only: ours to update
  // The folder, its marker and its permissions are the same as in the call before; only the list
  // bearing the application's own package name is new, so the refusal can come from nothing else.
  write_file(info / "stillwend.list", "/.\n/usr\n" + app.string() + "\n" + (app / kMainProgramName).string() + "\n");
  auto refused = check_install_target(app, info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The application folder " + app.string() +
                                 " belongs to the system's package manager, so Stillwend cannot update itself there; update it with "
                                 "the package manager.");
}

TEST(UpdateRules, ReleaseDatesAndVersions) {
  // Fractions lose their trailing zeros but keep at least one digit: none becomes ".0" and ".120"
  // becomes ".12". The offset gains seconds, and the time is not converted to UTC: 22:00 at -05:30
  // stays 22:00.
  EXPECT_EQ(format_release_date("2026-11-29T22:00:00Z"), "2026-11-29 22:00:00.0 +00:00:00");
  EXPECT_EQ(format_release_date("2026-11-29T22:00:00.120Z"), "2026-11-29 22:00:00.12 +00:00:00");
  EXPECT_EQ(format_release_date("2026-11-29T22:00:00-05:30"), "2026-11-29 22:00:00.0 -05:30:00");
  EXPECT_EQ(format_release_date("yesterday"), std::nullopt);
  // The result is 1, 0 or -1 for a newer, equal or older first version. Parts compare as numbers,
  // so 0.10 is above 0.9.9 because 10 is more than 9; a leading "v" is ignored, and a pre-release
  // ranks below its release. Text that is no version gives nullopt rather than counting as equal.
  EXPECT_EQ(compare_versions("0.2.0", "0.1.0"), 1);
  EXPECT_EQ(compare_versions("v0.1.0", "0.1.0"), 0);
  EXPECT_EQ(compare_versions("0.1.0-rc1", "0.1.0"), -1);
  EXPECT_EQ(compare_versions("0.10", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("one", "0.1.0"), std::nullopt);
}

TEST_F(UpdateTest, UpToDate) {
  // This is the flat form of the manifest, with url and signature at the top level. The package
  // does not exist and "-" is no signature, so the success below shows that an equal version ends
  // the matter before either is used.
  release->manifest(Json{{"version", "0.1.0"}, {"url", url("x.tar.gz")}, {"signature", "-"}});
  auto c = invoke(app, states, "check_signed_update");
  ASSERT_TRUE(c.ok) << c.value;
  EXPECT_EQ(c.value, nullptr);
  auto i = invoke(app, states, "verify_and_install_update");
  ASSERT_TRUE(i.ok) << i.value;
  EXPECT_EQ(i.value, (Json{{"status", "up_to_date"}}));
  EXPECT_FALSE(state.update_install_busy->load());
  // The log lists the newest entry first: the install's "initiated" stands before the "up to date"
  // of the check that ran earlier.
  EXPECT_EQ(log_outcomes(), (std::vector<std::string>{"initiated", "up to date"}));
}

TEST_F(UpdateTest, NewerReleaseIsAnnounced) {
  release->manifest(release->newer(url("stillwend-0.2.0.tar.gz"), release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0")));
  auto c = invoke(app, states, "check_signed_update");
  ASSERT_TRUE(c.ok) << c.value;
  // Comparing the dumped text fixes the order of the keys as well as the values. The manifest's
  // notes come back as body, and its pub_date in the format of format_release_date, with ".120Z"
  // turned into ".12 +00:00:00".
  EXPECT_EQ(c.value.dump(),
            R"({"version":"0.2.0","currentVersion":"0.1.0","date":"2026-11-29 22:00:00.12 +00:00:00","body":"Faster loading."})");
  EXPECT_EQ(log_outcomes(), std::vector<std::string>{"update available"});
}

TEST_F(UpdateTest, UnreachableOrBrokenManifestFailsTheCheck) {
  // A manifest the host does not have is logged as the host's answer, not as an unreachable host; one
  // that cannot be read is an error.
  write_file(release->served / "stillwend" / "latest.json", "{not json");
  auto broken = invoke(app, states, "check_signed_update");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.value.get<std::string>(), "Could not check " + kHost + " for updates: the release manifest is not a JSON object");
  fs::remove(release->served / "stillwend" / "latest.json");
  auto c = invoke(app, states, "check_signed_update");
  EXPECT_FALSE(c.ok);
  // rfind with position 0 tests for a prefix; the reason that follows it is left open here, while
  // the broken manifest above is compared in full.
  EXPECT_EQ(c.value.get<std::string>().rfind("Could not check " + kHost + " for updates: ", 0), 0u) << c.value;
  // Newest first again: the missing manifest, asked for second, heads the list, and the unreadable
  // one follows.
  EXPECT_EQ(log_outcomes(), (std::vector<std::string>{"no release published (HTTP 404)", "unreachable/error"}));
  auto i = invoke(app, states, "verify_and_install_update");
  EXPECT_EQ(i.value.get<std::string>().rfind("Could not check " + kHost + " for the signed update: ", 0), 0u) << i.value;
  EXPECT_FALSE(state.update_install_busy->load());
}

TEST_F(UpdateTest, PackageUrlRuleRefusesBeforeAnyDownload) {
  // The signature is a valid one for the real package, so only the address can be the cause of a
  // refusal. The encoded rows stand for plain ones: "%2e%2e" decodes to ".." and "%6dodels" to
  // "models", so a rule that looked at the raw text alone would let them through.
  auto sig = release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0");
  for (const std::string& bad : std::vector<std::string>{"http://" + kHost + "/stillwend/stillwend-0.2.0.tar.gz",
                          "https://elsewhere.example/stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/other/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/models/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/../stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/%2e%2e/stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/%2E./models/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/%6dodels/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/stillwend-0.2.0.tar.gz%00",
                          "https://" + kHost + "/stillwend/stillwend-0.2.0%zz.tar.gz",
                          "https://" + kHost + "/stillwend/stillwend-0.2.0.dmg",
                          // Empty and "." segments, which curl or the server fold away (reaching the
                          // models folder), are refused like "..".
                          "https://" + kHost + "/stillwend//models/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/./models/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/%2e/models/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "//stillwend/stillwend-0.2.0.tar.gz",
                          // The rule reads the path component only: a query or fragment naming the
                          // product path does not make a path.
                          "https://" + kHost + "?/stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "#/stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/other/x?/stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/other/x#/stillwend/stillwend-0.2.0.tar.gz",
                          "https://" + kHost + "/stillwend/stillwend-0.2.0.dmg?f=.tar.gz"}) {
    release->manifest(release->newer(bad, sig));
    auto i = invoke(app, states, "verify_and_install_update");
    EXPECT_FALSE(i.ok) << bad;
    EXPECT_EQ(i.value, "Refused update download from untrusted release host or path.") << bad;
    // The busy flag must be cleared after each refusal; otherwise the next address would be turned
    // down as a second installation and not by the rule under test.
    EXPECT_FALSE(state.update_install_busy->load());
  }
  // No progress event after the whole list shows that not one of the refusals came after a
  // download had begun to report.
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(untouched());
}

TEST_F(UpdateTest, DownloadFailuresLeaveTheInstalledVersion) {
  auto& r = *release;
  // In the first four rows the package arrives whole and the signature is at fault: made for
  // another file, by another key, for another version, or with no version stated. The last two
  // rows fail in the transfer itself, by a body cut short and by a file the host does not have.
  struct Row {
    std::string url, signature, reason;
  } rows[] = {
      {url("stillwend-0.2.0.tar.gz"), r.sign("broken-0.2.0.tar.gz", "a", "version:0.2.0"), "signature mismatch"},
      {url("stillwend-0.2.0.tar.gz"), r.sign("stillwend-0.2.0.tar.gz", "b", "version:0.2.0"), "key id mismatch"},
      {url("stillwend-0.2.0.tar.gz"), r.sign("stillwend-0.2.0.tar.gz", "a", "version:0.3.0"), "made for version 0.3.0"},
      {url("stillwend-0.2.0.tar.gz"), r.sign("stillwend-0.2.0.tar.gz", "a", ""), "does not state the version"},
      {url("stillwend-0.2.0.tar.gz", "?mode=cut"), r.sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0"), ""},
      {url("missing-0.2.0.tar.gz"), r.sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0"),
       "Download request failed with status: 404 Not Found"},
  };
  for (const auto& row : rows) {
    r.manifest(r.newer(row.url, row.signature));
    auto i = invoke(app, states, "verify_and_install_update");
    ASSERT_FALSE(i.ok) << row.url;
    auto text = i.value.get<std::string>();
    EXPECT_EQ(text.rfind("Signed update download failed: ", 0), 0u) << text;
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    EXPECT_FALSE(state.update_install_busy->load());
    EXPECT_EQ(app->restarts, 0);
    EXPECT_TRUE(untouched());
  }
}

TEST_F(UpdateTest, SignedInstallReplacesTheDirectoryAndRestarts) {
  // A host in capitals passes the rule; the server sends no Content-Length.
  release->manifest(release->newer("https://RELEASES.STILLWEND.APP/stillwend/stillwend-0.2.0.tar.gz?mode=nolength",
                                   release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0 file:stillwend-0.2.0.tar.gz")));
  auto i = invoke(app, states, "verify_and_install_update");
  ASSERT_TRUE(i.ok) << i.value;
  EXPECT_EQ(app->restarts, 1);
  EXPECT_EQ(app->restarted, install / kMainProgramName);  // the new program by its path
  EXPECT_EQ(read_file(install / "version.txt"), "0.2.0");
  EXPECT_EQ(read_file(install / "bin" / "stillwend"), "new program");
  // The package does not hold this file, so its absence shows that the folder was replaced as a
  // whole and not unpacked over the old one.
  EXPECT_FALSE(fs::exists(install / "old-only.txt"));
  // Nothing is left beside the install directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(install.parent_path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(state.model_download_cancel->load());  // activity was stopped first

  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  // Stops before the last event: with three events it looks at indexes 0 and 1. While the length
  // is unknown, total and percent are null; the last event alone gives the bytes received as the
  // total.
  for (std::size_t k = 0; k + 1 < events.size(); ++k) {
    EXPECT_EQ(events[k]["totalBytes"], nullptr);
    EXPECT_EQ(events[k]["percent"], nullptr);
  }
  auto size = release->good_package.size();
  // Compared as text because the JSON library treats 100 and 100.0 as equal numbers, and the exact
  // form sent to the window would go unchecked.
  EXPECT_EQ(events.back().dump(), Json({{"downloadedBytes", size}, {"totalBytes", size}, {"percent", 100.0}}).dump());
  EXPECT_NE(events.back().dump().find("\"percent\":100.0"), std::string::npos);
  EXPECT_EQ(log_outcomes(), std::vector<std::string>{"initiated"});
}

TEST_F(UpdateTest, ProgressWithAnnouncedLength) {
  release->manifest(release->newer(url("stillwend-0.2.0.tar.gz"), release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0")));
  ASSERT_TRUE(invoke(app, states, "verify_and_install_update").ok);
  auto events = progress();
  // Starts at 0 and follows the percentage upwards. It also guards against an empty list: without
  // events it would still be 0 and the final check for 100 would fail.
  double last = 0;
  for (auto& e : events) {
    EXPECT_EQ(e["totalBytes"], release->good_package.size());
    EXPECT_GE(e["percent"].get<double>(), last);
    EXPECT_LE(e["percent"].get<double>(), 100.0);
    last = e["percent"].get<double>();
  }
  EXPECT_EQ(last, 100.0);
}

TEST_F(UpdateTest, InstallerFailureAfterStopKeepsTheOldDirectory) {
  // Each of these packages is signed with the trusted key for the right version, so it passes the
  // signature check and fails only when it is unpacked or inspected. The install folder is reused
  // from one package to the next, so it has to be intact after each round.
  for (std::string file : {"broken-0.2.0.tar.gz", "escape-0.2.0.tar.gz", "nomarker-0.2.0.tar.gz", "link-0.2.0.tar.gz"}) {
    release->manifest(release->newer(url(file), release->sign(file, "a", "version:0.2.0")));
    auto i = invoke(app, states, "verify_and_install_update");
    ASSERT_FALSE(i.ok);
    EXPECT_EQ(i.value.get<std::string>().rfind("Failed to install verified update package: ", 0), 0u) << i.value;
    if (file.starts_with("escape")) {
      EXPECT_EQ(i.value, "Failed to install verified update package: the package holds a path outside its directory");
      // This is where "../outside.txt" would land when unpacked in the install folder or in a
      // folder beside it.
      EXPECT_FALSE(fs::exists(install.parent_path() / "outside.txt"));
    }
    if (file.starts_with("nomarker")) {
      EXPECT_EQ(i.value, "Failed to install verified update package: the package is not a Stillwend application folder "
                         "(its marker file is missing)");
    }
    if (file.starts_with("link")) {
      EXPECT_EQ(i.value, "Failed to install verified update package: the package holds a link (etc) that leads outside its folder");
    }
    EXPECT_TRUE(untouched());
    EXPECT_EQ(std::distance(fs::directory_iterator(install.parent_path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(state.update_install_busy->load());
    EXPECT_EQ(app->restarts, 0);
  }
}

TEST_F(UpdateTest, UnmarkedFolderIsRefusedBeforeAnythingIsFetched) {
  // A good, newer release is on offer, so the missing marker is the only reason to refuse.
  release->manifest(release->newer(url("stillwend-0.2.0.tar.gz"), release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0")));
  fs::remove(install / kInstallMarkerName);
  // A file whose name merely begins like the marker's must not count as the marker.
  write_file(install / (std::string(kInstallMarkerName) + ".txt"), "not the marker");
  auto i = invoke(app, states, "verify_and_install_update");
  EXPECT_EQ(i.value, "This copy of Stillwend runs from " + install.string() +
                         ", which is not an installed Stillwend application folder, so it cannot update itself.");
  // With no progress, no log entry and no cancelled activity, the folder check has to come before
  // the steps that leave such traces. Moving it later in the command would break these three
  // expectations.
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(log_outcomes().empty());
  EXPECT_FALSE(state.model_download_cancel->load());  // nothing was stopped either
  EXPECT_FALSE(state.update_install_busy->load());
  EXPECT_TRUE(untouched());
  // A marker with other content is no marker.
  write_file(install / kInstallMarkerName, "someone else\n");
  EXPECT_FALSE(invoke(app, states, "verify_and_install_update").ok);
  EXPECT_TRUE(untouched());
}

TEST_F(UpdateTest, SecondInstallWhileOneRunsAndAirGap) {
  // Setting the flag by hand stands in for a running installation, so the test needs no second
  // thread and no timing.
  state.update_install_busy->store(true);
  auto i = invoke(app, states, "verify_and_install_update");
  EXPECT_EQ(i.value, "An update installation is already in progress.");
  EXPECT_TRUE(log_outcomes().empty());
  // Must be cleared before the next part, or the install command would answer that an installation
  // is in progress instead of naming the Air-Gap mode.
  state.update_install_busy->store(false);

  state.privacy->air_gap.store(true);
  for (auto cmd : {"check_signed_update", "verify_and_install_update"}) {
    auto a = invoke(app, states, cmd);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find("Air-Gap"), std::string::npos) << a.value;
  }
  EXPECT_FALSE(state.update_install_busy->load());
  // One entry from each command: a blocked install is logged as blocked and leaves no "initiated"
  // entry.
  EXPECT_EQ(log_outcomes(), (std::vector<std::string>{"blocked (Air-Gap Mode)", "blocked (Air-Gap Mode)"}));
}

namespace {

// Starts update_child, copied as the main program into `dir`, with `report`; waits for it (and for
// the program it restarts into) and returns the report. As root, `as_nobody` drops to an unprivileged
// user so that file permissions apply. The wait is bounded (an install of the small package takes about
// a second): a program that has not ended by then fails the test, and it and whatever it started are
// killed and reaped, so a hung restart never holds the test until CTest's time limit.
std::string run_installed(const fs::path& dir, const fs::path& report, bool as_nobody = false) {
  fs::create_directories(dir);
  fs::copy_file(test::build_path(STILLWEND_UPDATE_CHILD), dir / kMainProgramName,
                fs::copy_options::overwrite_existing);
  std::vector<std::string> args;
  std::string library_path;
  if (as_nobody) {
    // setpriv replaces itself with the program it is given, so the process id waited for below is
    // the program's own.
    args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // The program's llama.cpp libraries live in the build's cache, which another user may not be able to
    // read (a home folder of mode 700): that user gets copies beside the report, as an install has them
    // beside the program.
    char origin[PATH_MAX] = "";
    // RTLD_NOLOAD gives a handle only if the library is already loaded in this process, so the
    // folder found is the one the test really runs with. The call still adds a reference, which
    // dlclose gives back.
    void* ggml = dlopen("libggml-base.so.0", RTLD_LAZY | RTLD_NOLOAD);
    EXPECT_TRUE(ggml && dlinfo(ggml, RTLD_DI_ORIGIN, origin) == 0) << "the test links no libggml-base.so.0";
    if (ggml) dlclose(ggml);
    const auto libs = report.parent_path() / "libs";
    fs::create_directories(libs);
    for (auto& e : fs::directory_iterator(origin))
      if (e.path().filename().string().ends_with(".so.0"))
        fs::copy_file(e.path(), libs / e.path().filename(), fs::copy_options::overwrite_existing);
    library_path = "LD_LIBRARY_PATH=" + libs.string();
  }
  args.push_back((dir / kMainProgramName).string());
  args.push_back(report.string());
  // envp borrows pointers from environ and from library_path, just as argv does from args; none of
  // them may change before the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The real install directory comes from the program's own location, not from the test setting.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("STILLWEND_TEST_INSTALL_DIR=")) envp.push_back(*e);
  if (!library_path.empty()) envp.push_back(library_path.data());
  envp.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, so a kill reaches its helpers
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << "could not start " << argv[0];
  // Without a process there is no valid pid to wait for or to kill, so the function returns before
  // either.
  if (rc != 0) return read_file(report);
  constexpr auto kBound = std::chrono::seconds(45);
  const auto started = std::chrono::steady_clock::now();
  int status = 0;
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the program runs, so the loop ends either with its pid
  // or, at the bound, with 0. The check every 50 ms keeps a normal run from waiting for the whole
  // bound.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - started < kBound)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (done == 0) {
    // The negative number addresses the process group. Its id equals pid because the spawn
    // attributes asked for a new group led by the child.
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the installed program (or the program it restarted into) was still running "
                  << kBound.count() << " s after it started; killed. Its report so far:\n"
                  << read_file(report);
  }
  return read_file(report);
}

// Paths are relative to the folder and sorted, since directory iteration has no fixed order; two
// listings can then be compared as plain vectors.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(UpdateTest, InstalledTreeUpdatesOnlyItsFolderAndRestartsTheNewProgram) {
  release->manifest(release->newer(url("stillwend-0.2.0.tar.gz"), release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0")));
  // An installed tree: the marked application folder and a neighbour that is not ours.
  auto prefix = dir.path() / "prefix", app_dir = prefix / "lib" / "stillwend";
  write_file(app_dir / kInstallMarkerName, kInstallMarkerText);
  write_file(app_dir / "old-only.txt", "left from 0.1.0");
  write_file(prefix / "lib" / "sibling.txt", "someone else's file");
  auto report = run_installed(app_dir, dir.path() / "installed.log");
  // The old program writes the first line, the script from the package the second. A successful
  // install answers null, and "free" shows that the old program's lock did not survive into the
  // new one.
  EXPECT_EQ(report, "0.1.0 answered null\nstarted 0.2.0 from " + (app_dir / kMainProgramName).string() +
                        ", instance lock free\n");
  EXPECT_EQ(read_file(prefix / "lib" / "sibling.txt"), "someone else's file");
  EXPECT_EQ(read_file(app_dir / "version.txt"), "0.2.0");
  EXPECT_FALSE(fs::exists(app_dir / "old-only.txt"));
  // Listing lib counts what the application folder holds plus two entries: the folder and
  // sibling.txt. A staging folder or backup left in lib would make the numbers differ.
  EXPECT_EQ(listing(prefix / "lib").size(), listing(app_dir).size() + 2);  // the folder itself and the sibling

  // The same program in a folder without the marker (a build tree, ~/.local/bin): refused, unchanged.
  auto build = dir.path() / "build";
  write_file(build / "sibling.txt", "build output");
  // Taken before run_installed copies the program in, so its name is added to the expected list
  // below. The list is then sorted again, because listing returns sorted names.
  auto before = listing(build);
  report = run_installed(build, dir.path() / "build.log");
  EXPECT_EQ(report, "0.1.0 answered \"This copy of Stillwend runs from " + build.string() +
                        ", which is not an installed Stillwend application folder, so it cannot update itself.\"\n");
  before.push_back(kMainProgramName);
  std::sort(before.begin(), before.end());
  EXPECT_EQ(listing(build), before);
  EXPECT_EQ(read_file(build / "sibling.txt"), "build output");
}

TEST_F(UpdateTest, ReadOnlyInstallPrefixIsRefusedAndUnchanged) {
  release->manifest(release->newer(url("stillwend-0.2.0.tar.gz"), release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0")));
  auto lib = dir.path() / "ro" / "lib", app_dir = lib / "stillwend";
  write_file(app_dir / kInstallMarkerName, kInstallMarkerText);
  // The report, and the data folder that the child makes beside it, need a place the unprivileged
  // user can write to, apart from the read-only prefix.
  auto logs = dir.path() / "logs";
  fs::create_directories(logs);
  // Root is not held back by permission bits, so under root the child has to run as another user
  // for the read-only folder to have any effect.
  bool root = geteuid() == 0;
  // Lets that other user pass through the temporary folder to reach the program and the logs.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(logs, fs::perms::all);
  // Copied in before the listing, so the program is already part of it. run_installed later
  // overwrites the same file, which adds no entry.
  fs::copy_file(test::build_path(STILLWEND_UPDATE_CHILD), app_dir / kMainProgramName);
  auto before = listing(lib);
  // Only lib loses its write permission. The application folder inside stays writable for its
  // owner, but it cannot be renamed or replaced, since that changes entries of lib.
  fs::permissions(lib, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  auto report = run_installed(app_dir, logs / "ro.log", root);
  // Given back before the checks, so that the temporary folder can be deleted whatever they find.
  fs::permissions(lib, fs::perms::owner_all);
  EXPECT_EQ(report, "0.1.0 answered \"The application folder " + app_dir.string() +
                        " cannot be changed by this user, so the update cannot be installed there.\"\n");
  EXPECT_EQ(listing(lib), before);
}

TEST_F(UpdateTest, ExitDuringAStalledDownloadAndAPendingPairingEndsPromptly) {
  // The package never finishes arriving, and the appliance accepts the connection but never answers.
  release->manifest(release->newer(url("stillwend-0.2.0.tar.gz", "?mode=stall"),
                                   release->sign("stillwend-0.2.0.tar.gz", "a", "version:0.2.0")));
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port is left at zero, which asks the system for a free one; getsockname below reads the
  // number it chose, and the child gets it as an argument.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  // Two pipes for a conversation with the child: it reports each stage on out, and in carries the
  // request to exit.
  int out[2], in[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(in), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  // The child drops the ends that belong to the test, and the listener too, so that these stay
  // under the control of this process alone.
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, listener);
  std::string bin = test::build_path(STILLWEND_EXIT_CHILD).string();
  std::vector<std::string> args{bin, "busy", port};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // After closing its copy of the write end the test sees end of file if the child dies, instead
  // of waiting forever in read_line.
  close(out[1]);
  close(in[0]);
  // Returns what came before a newline or the end of the pipe. A child that died gives a line that
  // does not match, so the assertion on it fails.
  auto read_line = [&] {
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  // The stages are awaited one by one: first the download, then the pairing's connection, and only
  // then the request to exit. Both transfers are therefore pending when the exit begins.
  ASSERT_EQ(read_line(), "downloading") << "the download did not get under way";
  // The pairing is under way once its connection reaches the appliance's listener (a minute at most).
  pollfd waiting{listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 60000), 1) << "the pairing never connected";
  // Does not block, since poll has just reported a waiting connection. The socket is held open
  // until the child has ended; closing it earlier would end the pairing and take away what the
  // exit has to cut short.
  int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(in[1], "exit\n", 5), 5);
  close(in[1]);
  ASSERT_EQ(read_line(), "exiting");
  close(out[0]);
  // The clock starts once the child has said "exiting", so the time measured is that of the
  // shutdown and not of the stages before it.
  auto asked = std::chrono::steady_clock::now();
  // A generous bound on a real process: the exit sequence itself may wait up to 5 s for the engine,
  // while either peer would hold it far longer (a minute's stall window for the download, five minutes
  // for the pairing's answer).
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Read before the kill below, so the failure message gives the time the child was allowed and
  // not the time it took to remove it.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(peer);
  close(listener);
  // done keeps the 0 of the last poll when the child had to be killed, so this holds only for a
  // process that ended by itself. The next line then asks for a regular exit with status 0.
  EXPECT_EQ(done, pid) << "the process was still running " << secs << " s after the exit request";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
