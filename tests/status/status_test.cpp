/*
 * Checks the application status in two forms: the JSON answer of the "get_app_status" command,
 * with the order of its keys, and the struct that build_app_status returns. The fixture gives each
 * test its own temporary folder, fake handle and state, so a test may set flags or add voice files
 * without touching the other. One test reads the untouched state; the other changes it first and
 * then looks for the change.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/commands.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

// Members are built in the order written: dir has to precede app, which takes its path, and
// runtime comes first so that it is destroyed last, after the fixture has let go of the handle and
// the states.
struct StatusTest : ::testing::Test {
  Runtime runtime{2, 2};
  test::TempDir dir;
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>(dir.path());
  std::shared_ptr<AppState> state =
      make_app_state(HardwareProfile{.total_ram_gb = 8, .os = "linux", .arch = "x86_64", .gpu_summary = "CPU-only"},
                     HardwareTier::C);
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(state);
};

// Keys come out in iteration order, so comparing with a literal list catches a moved key as well
// as a missing or extra one.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(StatusTest, FreshInstallAndKeyOrder) {
  auto a = test::invoke(app, states, "get_app_status");
  ASSERT_TRUE(a.ok) << a.value.dump();
  const Json& j = a.value;
  EXPECT_EQ(keys(j), (std::vector<std::string>{"hardware", "modelMode", "modelPlan", "modelReadiness", "qualityPlan",
                                               "fastPlan", "qualityReadiness", "fastReadiness", "sidecar", "voice",
                                               "downloadInProgress"}));
  EXPECT_EQ(keys(j["sidecar"]), (std::vector<std::string>{"running", "healthy", "tier", "mode", "modelId", "modelName",
                                                          "usingDraft", "visionReady", "inProcess", "verifiedSha256",
                                                          "lastError", "offload"}));
  // Where a model runs is known only once one is loaded; the machine has no GPU to name.
  EXPECT_EQ(j["sidecar"]["offload"], nullptr);
  EXPECT_EQ(j["hardware"]["gpuDevice"], nullptr);
  EXPECT_EQ(keys(j["voice"]),
            (std::vector<std::string>{"profile", "ready", "loaded", "modelName", "sizeBytes", "profiles", "unpublishedFile"}));
  EXPECT_EQ(keys(j["voice"]["profiles"][0]),
            (std::vector<std::string>{"profile", "label", "modelName", "summary", "sizeBytes", "installed"}));
  EXPECT_EQ(j["modelMode"], "quality");
  for (auto k : {"modelReadiness", "qualityReadiness", "fastReadiness"}) EXPECT_EQ(j[k]["primaryReady"], false) << k;
  // The mode is "quality" here, so the general plan and readiness must repeat the quality entries
  // rather than the fast ones.
  EXPECT_EQ(j["modelPlan"], j["qualityPlan"]);
  EXPECT_EQ(j["modelReadiness"], j["qualityReadiness"]);
  EXPECT_EQ(j["sidecar"]["running"], false);
  EXPECT_TRUE(j["sidecar"]["tier"].is_null());
  EXPECT_TRUE(j["sidecar"]["mode"].is_null());
  EXPECT_EQ(j["modelPlan"]["tier"], "tier_c");
  EXPECT_EQ(j["downloadInProgress"], false);
  EXPECT_EQ(j["hardware"]["hasGpuAcceleration"], false);
  EXPECT_EQ(j["voice"]["profile"], "distil_medium_en");
  EXPECT_EQ(j["voice"]["ready"], false);
  EXPECT_EQ(j["voice"]["sizeBytes"], 791204598u);
  EXPECT_EQ(j["voice"]["profiles"][2]["profile"], "tiny_en");
}

TEST_F(StatusTest, ReflectsTransfersAndVoiceFiles) {
  state->model_transfer_busy->store(true);
  auto whisper = dir.path() / "models" / "whisper";
  std::filesystem::create_directories(whisper);
  // Each file holds a single letter, so the ready flag expected below rests on the files being
  // there, not on a usable model.
  std::ofstream(whisper / "model-tiny-en-q80.gguf") << "w";
  std::ofstream(whisper / "tokenizer-tiny-en.json") << "t";
  {
    // The inner block releases the profile's lock before build_app_status runs on this same
    // thread.
    std::lock_guard l(state->voice_runtime.profile->mu);
    state->voice_runtime.profile->profile = VoiceProfile::TinyEn;
  }
  auto s = build_app_status(*app, *state);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->download_in_progress);
  EXPECT_TRUE(s->voice.ready);
  EXPECT_FALSE(s->voice.loaded);
  // Only the tiny_en files were written, and the first test finds that profile at index 2, so
  // index 0 has nothing installed.
  EXPECT_FALSE(s->voice.profiles[0].installed);
  EXPECT_EQ(s->voice.model_name, "Whisper Tiny EN (~42.2 MB)");
}

}  // namespace
}  // namespace sw
