/*
 * Exercises model file downloads end to end against a loopback server whose first path segment
 * picks how it answers: cut short, redirected, stalled, refused and so on. Most tests build a file
 * spec, run the download coroutine to its end, then compare three things: the returned path or
 * error text, the progress events the app handle recorded, and the files left in the models
 * directory. The server's request list shows what was really asked for, so tests clear it before a
 * step whose requests they count. Other tests go through the app's commands with a signed catalog,
 * which has to be refreshed before its model ids can be used. The last test checks the small
 * header and name parsers without a server.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "catalog/catalog_fixture.h"
#include "catalog/signed_catalog.h"
#include "catalog/integrity.h"
#include "downloader/download.h"
#include "net/test_hooks.h"

namespace sw {
namespace {

// Holds one server, one temporary data directory and one app handle per test. Member order
// matters: app and dir are initialised from data.path(), so data has to be declared before them.
struct Downloads : ::testing::Test {
  test::LoopbackHost host;
  test::TempDir data;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(data.path());
  Runtime runtime{2, 2};
  std::shared_ptr<ManagedStates> states = test::cpu_only_states(16, HardwareTier::C);
  std::filesystem::path dir = data.path() / "models";
  std::string digest;
  // 3 * 1048576 + 17 = 3145745 bytes, so the file does not end on a whole MiB.
  static constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;

  // Puts the same bytes in the release root and the mirror root, so one digest fits the file from
  // either host.
  void SetUp() override {
    std::filesystem::create_directories(dir);
    digest = test::write_test_file(host.root() / "f.gguf", kSize);
    std::filesystem::copy_file(host.root() / "f.gguf", host.mirror_root() / "f.gguf");
  }
  std::string url(const std::string& path) const { return "https://" + std::string(release_host()) + path; }
  // Describes the genuine file whatever the path, so a test changes only the server's behaviour by
  // passing a prefix: "/cut/300000/stillwend/models/f.gguf" still expects the full size and
  // digest.
  ModelFileSpec spec(const std::string& path = "/stillwend/models/f.gguf") const {
    ModelFileSpec s;
    s.id = "test-file";
    s.displayName = "Test File";
    s.filename = "f.gguf";
    s.downloadUrl = url(path);
    s.expectedSizeBytes = kSize;
    s.expectedSha256 = digest;
    s.license = "Apache-2.0";
    return s;
  }
  // Starts the download on the runtime's threads and blocks the test thread until it ends. The
  // defaults are evaluated at each call, so a run without a cancel argument gets its own flag, and
  // a cancelled run cannot affect a later one.
  Result<std::filesystem::path> run(ModelFileSpec s, CancelFlag cancel = make_flag(), HttpOptions options = download_client_options()) {
    // A new client per run lets a test change options, such as the idle timeout, for that run
    // alone.
    auto client = std::make_shared<const HttpClient>(*build_download_client(std::move(options)));
    auto fut = asio::co_spawn(runtime.executor(),
                              download_file(app, client, dir, std::move(s), cancel, emit_model_download_progress()),
                              asio::use_future);
    return fut.get();
  }
  // Reduces the recorded progress events to (phase, message) pairs, with a null message as an
  // empty string. The fixture does not clear the events between runs, so a test with several runs
  // reads back() for the latest outcome.
  std::vector<std::pair<std::string, std::string>> phases() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, p] : app->events())
      if (name == "model-download-progress")
        out.emplace_back(p["phase"].get<std::string>(), p["message"].is_null() ? "" : p["message"].get<std::string>());
    return out;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
};

// The first run has to fetch, verify and move the file; the second has to recognise it on disk.
TEST_F(Downloads, FreshThenAlreadyInstalled) {
  auto r = run(spec());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, dir / "f.gguf");
  EXPECT_FALSE(exists("f.gguf.part"));
  auto ph = phases();
  // The size is asserted first because the check on the last but one phase indexes ph.size() - 2.
  ASSERT_GE(ph.size(), 3u);
  EXPECT_EQ(ph.front(), std::make_pair(std::string("downloading"), std::string("Starting download...")));
  EXPECT_EQ(ph[ph.size() - 2], std::make_pair(std::string("verifying"), std::string("Computing SHA-256 integrity hash...")));
  EXPECT_EQ(ph.back(), std::make_pair(std::string("complete"), std::string("Verified SHA-256 and ready")));
  auto last = app->events().back().second;
  EXPECT_EQ(last["downloadedBytes"], kSize);
  EXPECT_EQ(last["percent"], 100.0);
  // The keys are compared in order, so the event's JSON has to keep insertion order; sorted keys
  // would put displayName before fileId.
  std::vector<std::string> keys;
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fileId", "displayName", "filename", "downloadedBytes", "totalBytes", "percent",
                                            "speedBytesPerSec", "phase", "message"}));
  // Only the second run's requests are left to count, and there must be none: the installed file
  // is checked locally.
  host.clear_requests();
  ASSERT_TRUE(run(spec()));
  EXPECT_EQ(phases().back().second, "Already installed and verified");
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(Downloads, ResumeAfterCutAnd416OnACompletePart) {
  // The server drops the connection after 300000 of 3145745 bytes. The part stays at exactly that
  // size and its length becomes the offset of the next request.
  auto r = run(spec("/cut/300000/stillwend/models/f.gguf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download connection closed early (300000 / " + std::to_string(kSize) + " bytes). Click retry to resume.");
  EXPECT_EQ(std::filesystem::file_size(dir / "f.gguf.part"), 300000u);
  EXPECT_FALSE(exists("f.gguf"));
  // Makes the resume request the first in the list, so at(0) below is the one that must carry the
  // range.
  host.clear_requests();
  ASSERT_TRUE(run(spec())) << "resume";
  EXPECT_NE(host.requests().at(0).find("bytes=300000-"), std::string::npos);
  EXPECT_NE(std::find(phases().begin(), phases().end(), std::make_pair(std::string("downloading"), std::string("Resuming download..."))),
            phases().end());
  // A complete partial file: the server answers 416 and the part is verified and moved.
  std::filesystem::rename(dir / "f.gguf", dir / "f.gguf.part");
  // The part now holds all 3145745 bytes, so there is nothing left to ask for.
  auto again = run(spec());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(phases().back().second, "Resumed file verified");
  EXPECT_FALSE(exists("f.gguf.part"));
}

TEST_F(Downloads, MirrorRetryOnlyOnceAndOnlyToAnotherUrl) {
  // The first address answers 503, so the file can only come from the mirror: two requests, the
  // second to the mirror host.
  auto s = spec("/status/503/x");
  s.officialDownloadUrl = "https://" + std::string(mirror_host()) + "/unsloth/repo/resolve/main/f.gguf?download=true";
  ASSERT_TRUE(run(s));
  auto reqs = host.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].starts_with(std::string(mirror_host())));
  // An installed file would end the next run as already verified, before the server is asked.
  std::filesystem::remove(dir / "f.gguf");
  host.clear_requests();
  s = spec("/status/404/x");
  // With both addresses equal there is no other place to try, so the 404 is final after a single
  // request.
  s.officialDownloadUrl = s.downloadUrl;
  auto r = run(s);
  EXPECT_EQ(r.error(), "Download failed for Test File with HTTP status 404 Not Found");
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(phases().back().first, "error");
}

TEST_F(Downloads, RedirectRulesAndTheConnectedAddress) {
  // Nine redirects are still followed; the table below starts with ten, which is one too many.
  ASSERT_TRUE(run(spec("/redirect/9/stillwend/models/f.gguf")));
  std::filesystem::remove(dir / "f.gguf");
  struct Case {
    std::string path, want;
  };
  const std::string priv = "Refused redirect to private or loopback host during model download.";
  // The cases cover the redirect count, the scheme, and private hosts written as IPv4, IPv6, IPv4
  // mapped into IPv6, a .local name with a trailing dot, and upper case. The last name looks
  // public and is refused only by the address it connects to, hence its different message.
  std::vector<Case> cases = {
      {"/redirect/10/stillwend/models/f.gguf", "Too many redirects while downloading model."},
      {"/to?u=http://" + std::string(release_host()) + "/stillwend/models/f.gguf", "Refused non-HTTPS redirect during model download."},
      {"/to?u=https://10.1.2.3/f.gguf", priv},
      {"/to?u=https://[::1]/f.gguf", priv},
      {"/to?u=https://[::ffff:192.168.1.1]/f.gguf", priv},
      {"/to?u=https://printer.local./f.gguf", priv},
      {"/to?u=https://LOCALHOST/f.gguf", priv},
      {"/to?u=https://evil.test/f.gguf", "Refused connection to a private or loopback address for evil.test."},
  };
  for (const auto& c : cases) {
    auto r = run(spec(c.path));
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), "Network error downloading Test File: " + c.want) << c.path;
  }
  // The refusal has to come before anything is sent, so the server must not have seen a request
  // for that name.
  for (const auto& line : host.requests()) EXPECT_FALSE(line.starts_with("evil.test")) << line;
  EXPECT_FALSE(exists("f.gguf"));
  // Shared, link-local, unspecified and unique-local addresses count as forbidden too, and so does
  // an empty host.
  EXPECT_TRUE(is_forbidden_host("100.64.0.1") && is_forbidden_host("169.254.1.1") && is_forbidden_host("0.0.0.0") &&
              is_forbidden_host("fe80::1") && is_forbidden_host("fd00::1") && is_forbidden_host("x.internal") &&
              is_forbidden_host(""));
  EXPECT_FALSE(is_forbidden_host("8.8.8.8") || is_forbidden_host("172.32.0.1") || is_forbidden_host("example.org"));
}

TEST_F(Downloads, CancelMidTransferKeepsThePart) {
  auto cancel = make_flag();
  // Waits until the part has bytes before setting the flag, so the cancel lands during the
  // transfer and there is something to keep.
  std::thread canceller([&] {
    while (file_size_or_zero(dir / "f.gguf.part") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel->store(true);
  });
  auto r = run(spec("/slow/stillwend/models/f.gguf"), cancel);
  // The join comes before the first ASSERT, which returns from the test on failure; destroying a
  // thread that is still joinable would end the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download paused by user");
  EXPECT_EQ(phases().back(), std::make_pair(std::string("cancelled"), std::string("Download paused \u2014 resume anytime")));
  EXPECT_GT(file_size_or_zero(dir / "f.gguf.part"), 0u);
  EXPECT_FALSE(exists("f.gguf"));
}

// Each step leaves the directory ready for the next, so the order of the runs and removals
// matters. Failures where the bytes cannot be used remove the part, while a stalled read keeps it
// for a resume.
TEST_F(Downloads, BadServersAndBadFiles) {
  auto wrong = spec();
  // Has the length of a SHA-256 in hex but does not match the file, so the transfer completes and
  // only the verification fails.
  wrong.expectedSha256 = std::string(64, '0');
  auto r = run(wrong);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Model integrity check failed for f.gguf.part: expected SHA-256 ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" Corrupted file removed."));
  EXPECT_FALSE(exists("f.gguf") || exists("f.gguf.part"));

  // The declared length alone is over the limit, so the download is refused without leaving a
  // part.
  r = run(spec("/big-length/stillwend/models/f.gguf"));
  EXPECT_TRUE(r.error().starts_with("Download for Test File exceeds maximum expected size (1000000000000 > ")) << r.error();
  EXPECT_FALSE(exists("f.gguf.part"));

  // A part of 1000 bytes turns the next run into a resume from offset 1000. The server starts at
  // 1001, and appending that would leave a gap of one byte.
  std::ofstream(dir / "f.gguf.part", std::ios::binary) << std::string(1000, 'x');
  r = run(spec("/misaligned/stillwend/models/f.gguf"));
  EXPECT_EQ(r.error(), "Server returned misaligned Content-Range start (1001 != 1000) for Test File. Retry to restart cleanly.");
  EXPECT_FALSE(exists("f.gguf.part"));

  // The filler is not the start of the real file, so the run can pass the digest check only if
  // these 1000 bytes are dropped.
  std::ofstream(dir / "f.gguf.part", std::ios::binary) << std::string(1000, 'x');
  ASSERT_TRUE(run(spec("/ignore-range/stillwend/models/f.gguf")));  // 200 to a range request: starts over
  std::filesystem::remove(dir / "f.gguf");
  std::ofstream(dir / "f.gguf.part", std::ios::binary) << std::string(1000, 'x');
  ASSERT_TRUE(run(spec("/range-zero/stillwend/models/f.gguf")));  // 206 from 0: the part is reset
  std::filesystem::remove(dir / "f.gguf");

  auto options = download_client_options();
  // One second without data ends the stalled run, which keeps the test short.
  options.idle_timeout_ms = 1000;
  r = run(spec("/stall/stillwend/models/f.gguf"), make_flag(), options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Stream read error: ")) << r.error();
  // The bytes received before the stall stay on disk, unlike after the mismatches above.
  EXPECT_GT(file_size_or_zero(dir / "f.gguf.part"), 0u);

  host.clear_requests();
  auto huge = spec();
  // 2^60 bytes are 2^30 = 1073741824 GiB; with the 0.5 GiB headroom that gives the 1073741824.5 in
  // the message. The space check comes before any request.
  huge.expectedSizeBytes = 1ull << 60;
  r = run(huge);
  EXPECT_TRUE(r.error().starts_with("Not enough free disk space for Test File: needs ~1073741824.5 GiB (including 0.5 GiB "
                                    "headroom), but only ")) << r.error();
  EXPECT_TRUE(host.requests().empty());
  EXPECT_FALSE(exists("f.gguf"));
}

// Goes through the command layer: each refusal returns its message as a plain string value, while
// success returns an object with the paths.
TEST_F(Downloads, CommandsEndToEndAirGapAndBusy) {
  std::string big = test::write_test_file(host.root() / "remote-model.gguf", 10000000, 7);
  // Publishes a signed catalog with one entry; the refresh below has to succeed before
  // "remote-model" is a known id.
  test::signed_pair(host, host.root(), test::catalog_doc(Json::array({test::remote_entry("remote-model", big)})).dump());
  ASSERT_TRUE(test::invoke(app, states, "refresh_signed_catalog").ok);
  auto& privacy = *states->app()->privacy;
  privacy.air_gap = true;
  // Drops what the refresh asked for, so the empty list below speaks for the refused download
  // alone.
  host.clear_requests();
  auto a = test::invoke(app, states, "download_certified_model", Json{{"modelId", "remote-model"}, {"includeDraft", true}});
  EXPECT_TRUE(a.value.get<std::string>().starts_with("Air-Gap Mode is enabled")) << a.value;
  EXPECT_TRUE(host.requests().empty());
  privacy.air_gap = false;
  EXPECT_EQ(test::invoke(app, states, "download_certified_model", Json{{"modelId", "nope"}, {"includeDraft", true}}).value,
            "Unknown certified model id 'nope'.");
  // Stands for a transfer already running. It has to be cleared by hand afterwards, since the
  // refused command does not own the flag and the next download would be refused as well.
  states->app()->model_transfer_busy->store(true);
  EXPECT_EQ(test::invoke(app, states, "download_certified_model", Json{{"modelId", "remote-model"}, {"includeDraft", true}}).value,
            "A model download is already in progress.");
  states->app()->model_transfer_busy->store(false);
  states->app()->model_download_cancel->store(true);  // an earlier pause does not carry over
  a = test::invoke(app, states, "download_certified_model", Json{{"modelId", "remote-model"}, {"includeDraft", true}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value["primaryPath"], (data.path() / "models" / "remote-model.gguf").string());
  EXPECT_TRUE(a.value["draftPath"].is_null());
  // The command must release the busy flag when it ends, or no later download could start.
  EXPECT_FALSE(states->app()->model_transfer_busy->load());
  // The log is read under its mutex. The guard lasts to the end of the test, so a command that
  // writes to the log belongs above this line.
  std::lock_guard l(privacy.audit_log_mu);
  EXPECT_EQ(privacy.audit_log.front().outcome, "ok");
  EXPECT_EQ(privacy.audit_log.front().purpose, "Download Remote remote-model (SHA-256 verified)");
}

// The primary model is enough for success: a draft that fails its check is removed and reported as
// an absent draftPath, not as an error.
TEST_F(Downloads, DraftMismatchOnlyDropsTheDraft) {
  // The server has a real file for the draft, so it is fetched in full and fails only on the
  // digest set below.
  std::filesystem::copy_file(host.root() / "f.gguf", host.root() / "d.gguf");
  ModelPlan plan = plan_for_tier(HardwareTier::C, ModelMode::Quality);
  plan.primary = spec();
  auto draft = spec("/stillwend/models/d.gguf");
  draft.id = "test-draft";
  draft.filename = "d.gguf";
  draft.expectedSha256 = std::string(64, 'b');
  plan.draft = draft;
  // Calls the plan-level download directly, because run() handles a single file and knows nothing
  // of a draft.
  auto fut = asio::co_spawn(runtime.executor(), run_model_download(app, plan, make_flag(), true, nullptr), asio::use_future);
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->draftPath);
  EXPECT_TRUE(exists("f.gguf"));
  EXPECT_FALSE(exists("d.gguf") || exists("d.gguf.part"));
  for (const auto& [name, p] : app->events())
    if (p["fileId"] == "test-draft") {
      EXPECT_NE(p["phase"], "error");  // the draft's errors never reach the page
    }
}

// A file whose digest this build does not have is refused before anything is requested, and an
// installed file of that name is left alone (it used to be fetched, then removed as corrupted).
TEST_F(Downloads, FileWithoutAPublishedDigestIsRefusedBeforeAnyRequest) {
  const std::string refusal = "This build has no published SHA-256 digest for f.gguf, so it cannot be downloaded or verified.";
  // A missing digest and an empty one have to be refused alike.
  for (std::optional<std::string> unknown : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto s = spec();
    s.expectedSha256 = unknown;
    host.clear_requests();
    auto r = run(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), refusal);
    EXPECT_TRUE(host.requests().empty());
    EXPECT_FALSE(exists("f.gguf.part"));
    // The page gets the same text as the caller, as an error event.
    EXPECT_EQ(phases().back(), std::make_pair(std::string("error"), refusal));
    // Installed already: neither judged nor removed.
    std::filesystem::copy_file(host.root() / "f.gguf", dir / "f.gguf", std::filesystem::copy_options::overwrite_existing);
    // The refusal comes before the check for an installed file, so the file on disk is not hashed
    // or touched.
    EXPECT_EQ(run(s).error(), refusal);
    EXPECT_TRUE(exists("f.gguf"));
    // Lets the second round start with nothing installed.
    std::filesystem::remove(dir / "f.gguf");
  }
  // The commands: a built-in model of this build (no digests set) asks nothing of the release host.
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  ::setenv("STILLWEND_TEST_BUILTIN_SHA256", "unrelated-file=00", 1);
  host.clear_requests();
  // The variable holds a digest for an unrelated file only, so this model has none. It is set just
  // around this call because the environment belongs to the whole process.
  auto a = test::invoke(app, states, "download_certified_model", Json{{"modelId", "qwen3-4b-q4-k-m"}, {"includeDraft", true}});
  ::unsetenv("STILLWEND_TEST_BUILTIN_SHA256");
  EXPECT_EQ(a.value, "This build has no published SHA-256 digest for Qwen3-4B-Q4_K_M.gguf, so it cannot be downloaded or verified.");
  EXPECT_TRUE(host.requests().empty());
}

// Two catalog entries naming one file under different digests: downloading the second never removes
// the first one's installed, verified file.
TEST_F(Downloads, AVerifiedFileAnotherInstalledEntryUsesIsNeverReplaced) {
  // Both files are 10000000 bytes long, so size cannot tell them apart and only the digest shows
  // whose file is installed.
  std::string first = test::write_test_file(host.root() / "one.gguf", 10000000, 3);
  std::string second = test::write_test_file(host.root() / "two.gguf", 10000000, 4);
  Json a = test::remote_entry("entry-one", first), b = test::remote_entry("entry-two", second);
  // Both entries now claim one place on disk, although their contents and digests differ.
  a["filename"] = b["filename"] = "shared.gguf";
  b["downloadUrl"] = "https://" + std::string(release_host()) + "/stillwend/models/two.gguf";
  test::signed_pair(host, host.root(), test::catalog_doc(Json::array({a, b})).dump());
  ASSERT_TRUE(test::invoke(app, states, "refresh_signed_catalog").ok);
  // Installs the first entry's bytes by hand, so no download has to run before the conflict.
  std::filesystem::copy_file(host.root() / "one.gguf", dir / "shared.gguf");
  host.clear_requests();
  auto r = test::invoke(app, states, "download_certified_model", Json{{"modelId", "entry-two"}, {"includeDraft", true}});
  EXPECT_EQ(r.value, "Cannot download Remote entry-two: its file shared.gguf is installed and verified for Remote entry-one, "
                     "which still uses it. Delete Remote entry-one first.");
  // Hashes the file again, since a replacement would have the same name and size.
  EXPECT_EQ(*sha256_file(dir / "shared.gguf"), first);
  EXPECT_TRUE(host.requests().empty());
  // A refusal has to leave the busy flag clear, or the download of entry-one below would be
  // refused too.
  EXPECT_FALSE(states->app()->model_transfer_busy->load());
  // The same file under the same digest is simply installed already.
  auto again = test::invoke(app, states, "download_certified_model", Json{{"modelId", "entry-one"}, {"includeDraft", true}});
  EXPECT_TRUE(again.ok) << again.value;
}

// Hostile answers to a resume and a body that trickles. A 416 says the part is complete only when its
// Content-Range total is the part's own size; any other 416 (no header, the real total, a made-up
// one) discards the half file and fetches the whole from byte 0 instead of verifying the half and
// deleting it as corrupted.
TEST_F(Downloads, HostileResumeAnswersAndATricklingBody) {
  // Writes the first n bytes of the genuine file, so a part of the full length passes verification
  // and a half one is a true prefix.
  auto write_part = [&](std::uint64_t n) {
    std::ifstream in(host.root() / "f.gguf", std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    std::ofstream(dir / "f.gguf.part", std::ios::binary | std::ios::trunc) << bytes;
  };
  // 3145745 / 2 rounds down to 1572872.
  const std::uint64_t half = kSize / 2;
  struct Case {
    std::uint64_t part;
    std::string total;  // the 416's Content-Range total, or "none"
    bool resumed;       // the part itself is verified and moved
  };
  // In the second row the part has 1572872 bytes and the header says 3145745, so the part is not
  // complete and the download restarts. In the last row both are 3145745, so the part is verified
  // as it stands.
  const Case cases[] = {
      {half, "none", false},
      {half, std::to_string(kSize), false},
      {half, "123", false},
      {kSize, std::to_string(kSize), true},
  };
  for (const auto& c : cases) {
    // The file installed by the previous case would otherwise end this run before the part is
    // looked at.
    std::filesystem::remove(dir / "f.gguf");
    write_part(c.part);
    host.clear_requests();
    auto r = run(spec("/416/" + c.total + "/stillwend/models/f.gguf"));
    ASSERT_TRUE(r) << c.total << ": " << r.error();
    EXPECT_EQ(std::filesystem::file_size(dir / "f.gguf"), kSize);
    EXPECT_FALSE(exists("f.gguf.part"));
    // The final message tells the two paths apart, since both end with the same complete file.
    EXPECT_EQ(phases().back().second, c.resumed ? "Resumed file verified" : "Verified SHA-256 and ready") << c.total;
    auto reqs = host.requests();
    // A restart costs two requests, the one answered with 416 and the full fetch; a complete part
    // needs only the first.
    ASSERT_EQ(reqs.size(), c.resumed ? 1u : 2u) << c.total;
    if (!c.resumed) {
      EXPECT_TRUE(reqs[1].ends_with(" -")) << "the restart asks from byte 0: " << reqs[1];
    }
  }

  // Four bytes a second keeps an idle-only limit happy forever; the stall check gives up on it.
  std::filesystem::remove(dir / "f.gguf");
  auto options = download_client_options();
  // Bytes keep arriving well within these two seconds, so the idle limit alone would not end the
  // run.
  options.idle_timeout_ms = 2000;
  auto r = run(spec("/trickle/stillwend/models/f.gguf"), make_flag(), options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Stream read error: Operation too slow.")) << r.error();
  EXPECT_GT(file_size_or_zero(dir / "f.gguf.part"), 0u) << "the bytes so far stay for a resume";
}

// The parser returns the start offset and an optional total, or nothing at all when the header
// cannot be used.
TEST(ContentRange, Parsing) {
  auto cr = [](std::string v) {
    HttpResponseHead h;
    h.headers.emplace_back("content-range", v);
    return parse_content_range(h);
  };
  EXPECT_EQ(cr("bytes 5-9/10")->first, 5u);
  // A plus sign before the start is accepted.
  EXPECT_EQ(*cr("bytes +5-9/10")->second, 10u);
  // "*" means the server does not know the total: the range is still valid, but its total is
  // empty.
  EXPECT_FALSE(cr("bytes 5-9/*")->second);
  // Without "/total" the whole header is rejected, as is a unit other than bytes.
  EXPECT_FALSE(cr("bytes 5-9"));
  EXPECT_FALSE(cr("items 5-9/10"));
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615, so the start is rejected
  // rather than wrapped.
  EXPECT_FALSE(cr("bytes 99999999999999999999-/10"));
  EXPECT_FALSE(parse_content_range(HttpResponseHead{}));
  EXPECT_EQ(partial_file_name("/m/a.gguf"), "/m/a.gguf.part");
  // A code without a known reason phrase still gives a readable text for error messages.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace sw
