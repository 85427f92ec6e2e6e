#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "catalog/integrity.h"
#include "fixtures/whisper_fixtures.h"
#include "net/test_hooks.h"
#include "support/test_support.h"
#include "voice/voice_files.h"
#include "voice_fixture.h"

namespace sw {
namespace {

// The voice download without a host: files already present are verified and reported complete, and
// the refusals come before any transfer.
struct VoiceDownload : test::VoiceTest {
  void install_tiny() { VoiceTest::install_tiny(true); }
};

TEST_F(VoiceDownload, PresentFilesAreVerifiedAndReported) {
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  install_tiny();
  states->app()->voice_download_cancel->store(true);
  auto a = test::invoke(app, states, "download_voice_model");
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["profile"], "tiny_en");
  EXPECT_EQ(a.value["ready"], true);
  EXPECT_FALSE(states->app()->voice_runtime.download_busy->load());
  std::vector<std::string> complete;
  for (const auto& [name, p] : app->events())
    if (name == "voice-download-progress" && p["phase"] == "complete") complete.push_back(p["fileId"]);
  EXPECT_EQ(complete, (std::vector<std::string>{"whisper-tiny-en-q80", "whisper-tiny-en-tokenizer"}));
  auto& log = states->app()->privacy->audit_log;
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().purpose, "Download offline voice model (SHA-256 verified)");
  EXPECT_EQ(log.front().outcome, "ok");
}

TEST_F(VoiceDownload, TamperedFileIsRefusedAndRemoved) {
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  install_tiny();
  std::ofstream(whisper / "model-tiny-en-q80.gguf", std::ios::app) << "tampered";
  auto a = test::invoke(app, states, "download_voice_model");
  ASSERT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("Refusing to load tampered model."), std::string::npos) << a.value.dump();
  EXPECT_FALSE(std::filesystem::exists(whisper / "model-tiny-en-q80.gguf"));
  EXPECT_EQ(states->app()->privacy->audit_log.front().outcome, "error/cancelled");
}

// Files whose digests this build does not have: refused before anything is fetched, and files already
// in place are kept (they used to be judged "tampered" and removed).
TEST_F(VoiceDownload, FilesWithoutPublishedDigestsAreRefusedAndKept) {
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  install_tiny();
  ::setenv("STILLWEND_TEST_BUILTIN_SHA256", "whisper-tiny-en-q80=", 1);
  auto a = test::invoke(app, states, "download_voice_model");
  EXPECT_EQ(a.value, "This build has no published SHA-256 digest for model-tiny-en-q80.gguf, so it cannot be downloaded or verified.");
  EXPECT_TRUE(std::filesystem::exists(whisper / "model-tiny-en-q80.gguf"));
  EXPECT_TRUE(std::filesystem::exists(whisper / "tokenizer-tiny-en.json"));
  // Only the tokenizer lacks its digest: the weights are not fetched either.
  std::filesystem::remove(whisper / "model-tiny-en-q80.gguf");
  ::setenv("STILLWEND_TEST_BUILTIN_SHA256", ("whisper-tiny-en-q80=" + std::string(64, 'a')).c_str(), 1);
  a = test::invoke(app, states, "download_voice_model");
  EXPECT_EQ(a.value, "This build has no published SHA-256 digest for tokenizer-tiny-en.json, so it cannot be downloaded or verified.");
  for (const auto& [name, p] : app->events()) EXPECT_NE(p.value("phase", ""), "downloading") << p.dump();
}

// The log entry follows the outcome: a status that cannot be built after the files is a failure.
TEST_F(VoiceDownload, LogEntryIsWrittenAfterTheStatus) {
  if (!test_hooks::enabled()) GTEST_SKIP() << "needs the test hooks";
  install_tiny();
  struct LosesItsDataDir : test::FakeAppHandle {
    using FakeAppHandle::FakeAppHandle;
    mutable int calls = 0;
    Result<std::filesystem::path> app_data_dir() const override {
      if (++calls > 1) return fail("gone");
      return FakeAppHandle::app_data_dir();
    }
  };
  auto flaky = std::make_shared<LosesItsDataDir>(dir.path());
  auto a = test::invoke(flaky, states, "download_voice_model");
  EXPECT_EQ(a.value, "Failed to resolve OS app-data dir: gone");
  EXPECT_EQ(states->app()->privacy->audit_log.front().outcome, "error/cancelled");
  EXPECT_FALSE(states->app()->voice_runtime.download_busy->load());
}

TEST_F(VoiceDownload, Refusals) {
  states->app()->voice_runtime.download_busy->store(true);
  auto busy = test::invoke(app, states, "download_voice_model");
  EXPECT_EQ(busy.value, "Voice model download is already in progress.");
  EXPECT_TRUE(states->app()->voice_runtime.download_busy->load());  // still the other download's
  // The busy refusal is logged like every other outcome past the guard.
  ASSERT_EQ(states->app()->privacy->audit_log.size(), 1u);
  EXPECT_EQ(states->app()->privacy->audit_log.front().purpose, "Download offline voice model (SHA-256 verified)");
  EXPECT_EQ(states->app()->privacy->audit_log.front().outcome, "error/cancelled");
  states->app()->voice_runtime.download_busy->store(false);
  states->app()->privacy->air_gap.store(true);
  auto gap = test::invoke(app, states, "download_voice_model");
  EXPECT_FALSE(gap.ok);
  EXPECT_NE(gap.value.get<std::string>().find("Download local Whisper voice model"), std::string::npos) << gap.value.dump();
  EXPECT_FALSE(std::filesystem::exists(whisper));
}

}  // namespace
}  // namespace sw
