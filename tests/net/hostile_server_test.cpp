// Hostile release hosts against the update download and the catalog fetch, on the loopback release
// host: an absurd announced length, a body cut short of its length, a server trickling four bytes a
// second, bodies without a length (chunked, closed, endless), and Air-Gap Mode switched on while the
// body flows.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "update/update.h"
#include "catalog/catalog.h"
#include "catalog/signed_catalog.h"
#include "privacy/network_guard.h"
#include "servers/loopback_host.h"
#include "privacy/keychain.h"
#include "util/sanitized.h"

namespace sw {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct HostileUpdateServer : ::testing::Test {
  test::LoopbackHost host;
  test::TempDir dir;
  std::shared_ptr<PrivacyState> privacy = std::make_shared<PrivacyState>();
  std::string package, signature;
  static constexpr std::uint64_t kPackageSize = 256 * 1024;
  int downloads = 0;

  void SetUp() override {
    // The stall check's window shrinks to 2 s so a trickling server is given up on within seconds.
    ::setenv("STILLWEND_TEST_STALL_WINDOW_MS", "2000", 1);
    auto file = host.root() / "stillwend" / "stillwend-0.2.0.tar.gz";
    test::write_test_file(file, kPackageSize, 3);
    host.sign(file, dir.path() / "pkg.minisig", false, "version:0.2.0");
    package = read_file(file);
    signature = read_file(dir.path() / "pkg.minisig");
  }
  void TearDown() override { ::unsetenv("STILLWEND_TEST_STALL_WINDOW_MS"); }

  struct Outcome {
    Result<std::string> result;
    std::uint64_t chunk_bytes = 0;
    bool finished = false;
    fs::path file;
  };
  // Signs a package of `size` bytes in place of the small one.
  void replace_package(std::uint64_t size) {
    auto file = host.root() / "stillwend" / "stillwend-0.2.0.tar.gz";
    test::write_test_file(file, size, 5);
    host.sign(file, dir.path() / "pkg.minisig", false, "version:0.2.0");
    package = read_file(file);
    signature = read_file(dir.path() / "pkg.minisig");
  }
  // Downloads the package through `route` (a misbehaving mode of the release host, or "").
  Outcome download(const std::string& route, const std::function<void(std::uint64_t)>& on_bytes = {}) {
    UpdaterConfig c;
    c.host = std::string(release_host());
    c.endpoint = "https://" + c.host + "/stillwend/latest.json";
    c.public_key = host.public_key_text();
    c.current_version = "0.1.0";
    c.install_dir = dir.path() / "install";
    auto updater = Updater::build(c, privacy, "Check & download signed update");
    EXPECT_TRUE(updater) << updater.error();
    UpdateInfo u;
    u.version = "0.2.0";
    u.current_version = "0.1.0";
    u.url = "https://" + c.host + route + "/stillwend/stillwend-0.2.0.tar.gz";
    u.signature = signature;
    Outcome o{fail(std::string("not run"))};
    const fs::path file = dir.path() / ("download-" + std::to_string(++downloads) + ".tar.gz");
    o.file = file;
    auto done = updater->download(
        u, file,
        [&](std::size_t n, std::optional<std::uint64_t>) {
          o.chunk_bytes += n;
          if (on_bytes) on_bytes(o.chunk_bytes);
        },
        [&] { o.finished = true; });
    if (done) o.result = read_file(file);
    else o.result = fail(done.error());
    return o;
  }
};

TEST_F(HostileUpdateServer, AnnouncedSizeShortBodyAndTrickleEndTheDownload) {
  auto plain = download("");
  ASSERT_TRUE(plain.result) << plain.result.error();
  EXPECT_EQ(*plain.result, package);
  EXPECT_TRUE(plain.finished);

  struct Case {
    std::string route, error_start;
  };
  const Case cases[] = {
      // Content-Length 10^12: refused on the head, before a byte of the body is taken in.
      {"/big-length", "the package exceeds the size limit"},
      // Full length announced, connection closed after 100,000 bytes.
      {"/cut/100000", "transfer closed with "},
      // Four bytes a second: far under the stall check's floor.
      {"/trickle", "Operation too slow."},
  };
  for (const auto& c : cases) {
    auto o = download(c.route);
    EXPECT_FALSE(o.result) << c.route << ": taken as the whole package";
    if (o.result) continue;
    EXPECT_TRUE(o.result.error().starts_with(c.error_start)) << c.route << ": " << o.result.error();
    EXPECT_FALSE(o.finished) << c.route << ": an unfinished body is never reported finished";
    if (c.route == "/big-length") {
      EXPECT_EQ(o.chunk_bytes, 0u);
    }
  }
}

// The process's anonymous memory (heap and stacks, not mapped files or the page cache), in bytes.
std::uint64_t anonymous_memory() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8)) * 1024;
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// A body without a length, in chunks or ended by closing the connection, goes to disk as it arrives:
// the file is the whole package and memory does not grow with the body. An endless body is cut at the
// 1 GiB cap with a sentence, and no part of it is left on disk.
TEST_F(HostileUpdateServer, BodiesWithoutALengthStreamToDiskUnderTheCap) {
  constexpr std::uint64_t kBody = 96ull << 20;
  // curl's and TLS's buffers; far below the body. AddressSanitizer keeps freed blocks in its
  // quarantine (up to 256 MiB), so there memory grows with what passed through, held or not: the
  // plain build checks the bound, the sanitized one only what arrives.
#if defined(STILLWEND_SANITIZED)
  constexpr std::uint64_t kSlack = 1ull << 40;
#else
  constexpr std::uint64_t kSlack = 32ull << 20;
#endif
  replace_package(kBody);
  struct Case {
    std::string route;
    bool whole;
  };
  const Case cases[] = {{"/chunked", true}, {"/no-length", true}, {"/endless", false}};
  for (const auto& c : cases) {
    const std::uint64_t before = anonymous_memory();
    std::uint64_t peak = before, next_look = 0;
    auto o = download(c.route, [&](std::uint64_t bytes) {
      if (bytes < next_look) return;
      next_look = bytes + (4u << 20);
      peak = std::max(peak, anonymous_memory());
    });
    EXPECT_LT(peak - before, kSlack) << c.route << ": memory grew with the body (" << (peak - before) << " bytes)";
    if (c.whole) {
      ASSERT_TRUE(o.result) << c.route << ": " << o.result.error();
      EXPECT_TRUE(*o.result == package) << c.route << ": the file is not the package";
      EXPECT_TRUE(o.finished) << c.route;
      EXPECT_EQ(o.chunk_bytes, kBody) << c.route;
    } else {
      ASSERT_FALSE(o.result) << c.route << ": an endless body was taken as a package";
      EXPECT_EQ(o.result.error(), "the package exceeds the size limit of 1 GiB") << c.route;
      EXPECT_FALSE(o.finished) << c.route;
      EXPECT_LE(o.chunk_bytes, kUpdatePackageCap) << c.route;
      EXPECT_GE(o.chunk_bytes, kUpdatePackageCap - (1u << 20)) << c.route;
      EXPECT_FALSE(fs::exists(o.file)) << c.route << ": the partial file was left behind";
    }
  }
}

TEST_F(HostileUpdateServer, AirGapSwitchedOnMidTransferStopsIt) {
  ::unsetenv("STILLWEND_TEST_STALL_WINDOW_MS");  // only Air-Gap Mode may end this one
  std::atomic<bool> flowing{false};
  std::thread switcher([&] {
    while (!flowing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    privacy->air_gap.store(true);
  });
  auto o = download("/trickle", [&](std::uint64_t) { flowing.store(true); });
  switcher.join();
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(o.result.error().starts_with("Air-Gap Mode is enabled")) << o.result.error();
  EXPECT_FALSE(o.finished);
  std::lock_guard l(privacy->audit_log_mu);
  ASSERT_FALSE(privacy->audit_log.empty());
  EXPECT_EQ(privacy->audit_log.front().outcome, "blocked (Air-Gap Mode)");
}

TEST(HostileCatalogServer, ABodyShortOfItsLengthIsAReadFailure) {
  test::LoopbackHost host;
  std::ofstream(host.root() / "catalog.json") << std::string(20000, ' ');
  HttpOptions o;
  with_app_user_agent(o);
  auto client = HttpClient::build(o);
  ASSERT_TRUE(client);
  std::string terr;
  auto base = "https://" + std::string(release_host());
  auto whole = fetch_capped(*client, base + "/stillwend/catalog.json", "Remote catalog", kCatalogCap, terr);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->second.size(), 20000u);
  auto cut = fetch_capped(*client, base + "/cut/5000/stillwend/catalog.json", "Remote catalog", kCatalogCap, terr);
  ASSERT_FALSE(cut) << "a 5000-byte piece of a 20000-byte catalog was taken as the catalog";
  EXPECT_TRUE(cut.error().starts_with("Failed reading Remote catalog: ")) << cut.error();
}

}  // namespace
}  // namespace sw
