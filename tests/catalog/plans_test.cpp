/*
 * Turns a hardware profile, a tier and a mode into a model plan, and checks how installed files,
 * the user's selection and the loaded model affect it. The first two tests call the planning
 * functions with plain values. The fixture tests go through application state and a models folder
 * in a temporary directory, where a file counts as installed by its name, so a single byte of
 * content is enough.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/plans.h"
#include "downloader/download.h"
#include "kernel/engine_handle.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

// The summary has to agree with the flag because the incompatibility sentence quotes it, as in
// "your device: 64 GB · CPU-only".
HardwareProfile hw(std::uint64_t gb, bool gpu) {
  HardwareProfile h;
  h.total_ram_gb = gb;
  h.has_gpu_acceleration = gpu;
  h.gpu_summary = gpu ? "Hardware GPU (/dev/dri or NVIDIA)" : "CPU-only";
  return h;
}

TEST(Plans, TierTableAndOverrides) {
  struct Case {
    HardwareTier tier;
    ModelMode mode;
    std::uint64_t gb;
    bool gpu;
    std::string label;
    std::string primary;
    bool draft;
    bool vision;
  };
  const ModelMode Q = ModelMode::Quality, F = ModelMode::Fast;
  // The tier is passed in, not worked out from the memory size, and rows sit on both sides of the
  // limits inside a tier. With a GPU in tier A, 47 GB gives iq4-xs and 48 GB gives q4-k-xl; in
  // tier B, 24 GB still gives an inkling model and 23 GB gives the qwen3.5 9B one. The label
  // changes with the choice, so it is compared in full.
  std::vector<Case> cases = {
      {HardwareTier::Ultra, Q, 128, true, "Tier Ultra (128 GB+ GPU) \u00b7 Quality", "inkling-2-mini-ud-q4-k-xl", true, true},
      {HardwareTier::S, F, 64, true, "Tier S (64\u2013127 GB GPU) \u00b7 Fast", "qwen3-4b-q4-k-m", false, false},
      {HardwareTier::A, Q, 47, true, "Tier A \u00b7 Quality (32 GB GPU)", "inkling-2-mini-ud-iq4-xs", true, true},
      {HardwareTier::A, Q, 48, true, "Tier A (32\u201363 GB GPU) \u00b7 Quality", "inkling-2-mini-ud-q4-k-xl", true, true},
      {HardwareTier::A, Q, 64, false, "Tier A (64 GB CPU) \u00b7 Quality", "inkling-2-mini-ud-q4-k-xl", true, true},
      {HardwareTier::A, Q, 63, false, "Tier A (32 GB+ CPU) \u00b7 Quality", "inkling-2-mini-ud-q4-k-xl", true, true},
      {HardwareTier::A, Q, 40, false, "Tier A \u00b7 Quality (32 GB CPU)", "inkling-2-mini-ud-iq4-xs", true, true},
      {HardwareTier::A, F, 64, false, "Tier A (64 GB CPU) \u00b7 Fast", "qwen3-4b-q4-k-m", false, false},
      {HardwareTier::A, F, 32, true, "Tier A (32\u201363 GB GPU) \u00b7 Fast", "qwen3-4b-q4-k-m", false, false},
      {HardwareTier::B, Q, 24, true, "Tier B \u00b7 Quality (24 GB GPU)", "inkling-2-mini-ud-q3-k-xl", false, true},
      {HardwareTier::B, Q, 23, true, "Tier B \u00b7 Quality (16 GB GPU)", "qwen3.5-9b-ud-q5-k-xl", false, true},
      {HardwareTier::B, F, 30, true, "Tier B \u00b7 Fast (16\u201324 GB GPU)", "qwen3-4b-q4-k-m", false, false},
      {HardwareTier::C, Q, 8, false, "Tier C \u00b7 Compact CPU-Friendly", "qwen3-4b-q4-k-m", false, false},
      {HardwareTier::C, F, 8, false, "Tier C \u00b7 Fast (CPU-Friendly)", "qwen3-4b-q4-k-m", false, false},
  };
  for (const auto& c : cases) {
    auto p = plan_for_hardware(hw(c.gb, c.gpu), c.tier, c.mode);
    EXPECT_EQ(p.tierLabel, c.label);
    EXPECT_EQ(p.primary.id, c.primary) << c.label;
    EXPECT_EQ(p.draft.has_value(), c.draft) << c.label;
    EXPECT_EQ(p.visionMmproj.has_value(), c.vision) << c.label;
    EXPECT_EQ(p.mode, c.mode) << c.label;
    EXPECT_EQ(p.tier, c.tier);
    EXPECT_FALSE(p.primary.optional);
  }
}

TEST(Plans, FitSentencesAndEntryPlans) {
  auto entries = builtin_catalog_entries();
  // Entries are taken by position, so these tests depend on the order of the built-in list: 6 is
  // inkling-2-mini-ud-q3-k-xl, 9 is gemma-4-e4b-q4-k-m and 10 is qwen3-4b-q4-k-m.
  const auto& e4b = entries[9];  // 16 GB, GPU
  // 64 GB covers the 16 GB needed, so only the GPU is lacking, but the sentence still states both
  // needs.
  EXPECT_EQ(*incompatibility_reason(e4b, hw(64, false)),
            "Requires 16 GB+ RAM with GPU acceleration (your device: 64 GB \u00b7 CPU-only).");
  EXPECT_EQ(*incompatibility_reason(entries[6], hw(16, true)), "Requires 24 GB+ RAM (your device has 16 GB RAM).");
  EXPECT_FALSE(incompatibility_reason(entries[10], hw(8, false)));
  auto fast = plan_from_entry(HardwareTier::B, entries[10]);
  EXPECT_EQ(fast.mode, ModelMode::Fast);
  EXPECT_EQ(fast.tierLabel, "Tier B (16\u201331 GB GPU) \u00b7 Qwen3 4B (Q4_K_M)");
  // The category is matched with its exact case: "fast" gives Fast mode, while "Fast" falls
  // through to Quality.
  auto odd = entries[10];
  odd.category = "Fast";
  EXPECT_EQ(plan_from_entry(HardwareTier::B, odd).mode, ModelMode::Quality);
}

// Gives each test an app handle rooted in a temporary directory and a state that make() replaces.
// Files created by touch() outlast such a replacement, so later steps of a test still see the
// models installed by earlier ones.
struct PlanFixture : ::testing::Test {
  test::TempDir dir;
  // Must stay below dir, since its initialiser uses that directory's path.
  test::FakeAppHandle app{dir.path()};
  std::shared_ptr<AppState> state;
  void make(HardwareProfile h, HardwareTier t) { state = make_app_state(h, t); }
  void touch(const std::string& name, std::string_view data = "x") {
    std::filesystem::create_directories(dir.path() / "models");
    std::ofstream(dir.path() / "models" / name, std::ios::binary) << data;
  }
};

TEST_F(PlanFixture, QualityFallbacksReadinessAndPaths) {
  make(hw(40, true), HardwareTier::A);
  EXPECT_EQ(default_model_plan(*state, app, ModelMode::Quality).primary.id, "inkling-2-mini-ud-iq4-xs");
  // 40 GB is under the 48 GB limit, so iq4-xs was the default. Once the q4-k-xl file is installed
  // it is preferred, and the label takes the general tier A form.
  touch("Inkling-2-Mini-UD-Q4_K_XL.gguf");
  auto p = default_model_plan(*state, app, ModelMode::Quality);
  EXPECT_EQ(p.primary.id, "inkling-2-mini-ud-q4-k-xl");
  EXPECT_EQ(p.tierLabel, "Tier A (32\u201363 GB GPU) \u00b7 Quality");

  make(hw(16, true), HardwareTier::B);
  // Tier B with 16 GB would get the qwen3.5 9B model, which is not installed here. The gemma file
  // is, so the plan is built from its catalog entry, which is why the label carries the model's
  // name.
  touch("gemma-4-E4B-it-Q4_K_M.gguf");
  auto b = default_model_plan(*state, app, ModelMode::Quality);
  EXPECT_EQ(b.primary.id, "gemma-4-e4b-q4-k-m");
  EXPECT_EQ(b.tierLabel, "Tier B (16\u201331 GB GPU) \u00b7 Gemma 4 E4B (Q4_K_M)");
  make(hw(16, false), HardwareTier::B);  // the fallback entry needs a GPU
  EXPECT_EQ(default_model_plan(*state, app, ModelMode::Quality).primary.id, "qwen3.5-9b-ud-q5-k-xl");
  EXPECT_EQ(default_model_plan(*state, app, ModelMode::Fast).primary.id, "qwen3-4b-q4-k-m");

  auto fast = plan_for_tier(HardwareTier::B, ModelMode::Fast);
  auto r = model_readiness(app, fast);
  ASSERT_TRUE(r);
  // The fast plan has no draft and no projector, so their fields stay false and zero; the
  // primary's do too because its file is not there yet.
  EXPECT_FALSE(r->primaryReady || r->draftReady || r->visionSupported);
  EXPECT_EQ(r->draftPartialBytes + r->visionPartialBytes + r->primaryPartialBytes, 0u);
  touch("Qwen3-4B-Q4_K_M.gguf");
  // A finished file and a .part file can exist side by side. Readiness goes by the finished name,
  // and the partial count is the size of the .part file, here the five bytes of 12345.
  touch("Qwen3-4B-Q4_K_M.gguf.part", "12345");
  r = model_readiness(app, fast);
  EXPECT_TRUE(r->primaryReady);
  EXPECT_EQ(r->primaryPartialBytes, 5u);

  auto q = plan_for_tier(HardwareTier::B, ModelMode::Quality);
  EXPECT_EQ(resolve_model_paths(app, q).error(), "Primary model Qwen3.5 9B (UD-Q5_K_XL) is not installed yet.");
  touch("Qwen3.5-9B-UD-Q5_K_XL.gguf");
  auto paths = resolve_model_paths(app, q);
  ASSERT_TRUE(paths);
  // Once the primary file is there, an absent projector is no error: its path stays empty and
  // reads as null in the JSON.
  EXPECT_FALSE(paths->mmprojPath);
  EXPECT_EQ(serialize_model_paths(*paths)["mmprojPath"], nullptr);
  std::filesystem::create_directories(dir.path() / "models" / "Qwen3.5-9B-UD-Q5_K_XL.gguf.dir");
  // A missing file counts as zero bytes and raises no error.
  EXPECT_EQ(file_size_or_zero(dir.path() / "models" / "absent"), 0u);
}

TEST_F(PlanFixture, CurrentPlanPreferenceOrderAndTheCompactQualityMode) {
  make(hw(8, false), HardwareTier::C);
  {
    // The lock ends with the block, so it is released before current_model_plan looks at the same
    // selection.
    std::lock_guard l(state->selected_model_mu);
    state->selected_model = "no-such-model";
  }
  // An id that the catalog does not know is no error; the plan falls back to the default for the
  // tier.
  EXPECT_EQ(current_model_plan(*state, app).primary.id, "qwen3-4b-q4-k-m");
  {
    std::lock_guard l(state->selected_model_mu);
    state->selected_model = "gemma-4-e4b-q4-k-m";  // does not fit: passed over
  }
  EXPECT_EQ(current_model_plan(*state, app).tierLabel, "Tier C \u00b7 Compact CPU-Friendly");
  {
    std::lock_guard l(state->selected_model_mu);
    state->selected_model.reset();
  }
  // The engine serves the compact quality plan's model, whose catalog category is "fast": the plan in
  // force still reports quality mode, as the user chose.
  auto loaded = std::make_shared<LoadedModel>();
  loaded->model_id = "qwen3-4b-q4-k-m";
  // Built from the catalog entry alone, the plan would be in Fast mode, as plan_from_entry shows
  // above; Quality is recorded here with the loaded model.
  loaded->mode = ModelMode::Quality;
  {
    std::lock_guard l(state->engine.model_slot->mu);
    state->engine.model_slot->slot.model = loaded;
  }
  auto p = current_model_plan(*state, app);
  EXPECT_EQ(p.primary.id, "qwen3-4b-q4-k-m");
  EXPECT_EQ(p.mode, ModelMode::Quality);
  EXPECT_EQ(to_json(p)["mode"], "quality");
  {
    std::lock_guard l(state->engine.model_slot->mu);
    state->engine.model_slot->slot.model.reset();
  }
}

}  // namespace
}  // namespace sw
