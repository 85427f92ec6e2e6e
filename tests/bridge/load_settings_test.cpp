// The engine's load-settings table at its edges, and loading a plan's files with the settings.
#include <gtest/gtest.h>

#include "bridge_test_util.h"
#include "engine/load_settings.h"
#include "support/test_support.h"
#include "support/utf8_reference.h"

using namespace bt;
using sw::EngineSettings;
using sw::HardwareTier;
using sw::ModelMode;

namespace {
// The defaults describe an eight-core Linux machine without Apple silicon, so a row of the table
// spells out only what it varies.
sw::HardwareProfile hw(uint64_t ram, bool gpu, bool as = false, std::string os = "linux", uint64_t cores = 8) {
  sw::HardwareProfile h;
  h.total_ram_gb = ram;
  h.has_gpu_acceleration = gpu;
  h.is_apple_silicon = as;
  h.os = std::move(os);
  h.physical_cpu_cores = cores;
  return h;
}
}  // namespace

// Neighbouring rows differ in one input to pin a threshold from both sides. In tier A, Quality
// with a GPU, 48 GB gives a context of 32768 and 4 draft tokens, while 47 GB gives 16384 and 2. In
// tier B, Quality, going from 23 to 24 GB halves the batch to 512 and raises the margin from 2048
// to 3072. On macOS in Fast mode, 16 GB keeps a margin of 3072 and 17 GB one of 2048.
TEST(LoadSettings, TableEdges) {
  struct Case {
    HardwareTier tier;
    ModelMode mode;
    sw::HardwareProfile hw;
    // The expected values, with the margin in MiB. A `draft` of 0 means no speculation for that
    // row.
    uint32_t ctx, batch, ubatch, margin, draft;
  } cases[] = {
      {HardwareTier::Ultra, ModelMode::Quality, hw(128, true, true), 65536, 2048, 2048, 4096, 4},
      {HardwareTier::Ultra, ModelMode::Quality, hw(128, true), 65536, 2048, 512, 4096, 4},
      {HardwareTier::S, ModelMode::Quality, hw(64, true, true), 49152, 2048, 2048, 3072, 4},
      {HardwareTier::S, ModelMode::Fast, hw(64, true, true), 16384, 2048, 1024, 2048, 0},
      {HardwareTier::A, ModelMode::Fast, hw(32, false), 16384, 2048, 512, 2048, 0},
      {HardwareTier::A, ModelMode::Quality, hw(48, true), 32768, 2048, 512, 2048, 4},
      {HardwareTier::A, ModelMode::Quality, hw(48, false), 32768, 2048, 512, 2048, 2},
      {HardwareTier::A, ModelMode::Quality, hw(47, true), 16384, 1024, 256, 3072, 2},
      {HardwareTier::A, ModelMode::Quality, hw(47, true, true), 16384, 512, 256, 3072, 2},
      {HardwareTier::B, ModelMode::Quality, hw(24, true), 16384, 512, 256, 3072, 0},
      {HardwareTier::B, ModelMode::Quality, hw(23, true), 16384, 1024, 256, 2048, 0},
      {HardwareTier::B, ModelMode::Fast, hw(16, true, true, "macos"), 16384, 1024, 512, 3072, 0},
      {HardwareTier::B, ModelMode::Fast, hw(17, true, true, "macos"), 16384, 1024, 512, 2048, 0},
      {HardwareTier::B, ModelMode::Fast, hw(16, true, false, "linux"), 16384, 1024, 256, 2048, 0},
      {HardwareTier::C, ModelMode::Quality, hw(8, false), 16384, 1024, 256, 2048, 0},
  };
  for (const auto& c : cases) {
    const EngineSettings s = sw::engine_settings_for(c.tier, c.mode, c.hw);
    const std::string where = std::string(sw::tier_name(c.tier)) + " ram " + std::to_string(c.hw.total_ram_gb);
    EXPECT_EQ(s.n_ctx, c.ctx) << where;
    EXPECT_EQ(s.n_batch, c.batch) << where;
    EXPECT_EQ(s.n_ubatch, c.ubatch) << where;
    EXPECT_EQ(s.fit_margin_mib, c.margin) << where;
    EXPECT_EQ(s.n_draft, c.draft) << where;
    // -1 hands the number of offloaded layers to the fit at load time, and 0 keeps the whole model
    // on the CPU. Only the GPU flag decides between them, not the tier or the mode.
    EXPECT_EQ(s.n_gpu_layers, c.hw.has_gpu_acceleration ? -1 : 0) << where;
    EXPECT_EQ(s.flash_attn, 1);
    EXPECT_EQ(s.kv_cache_q8, 1);
  }
  // A core count of 0 must still give one thread; otherwise the count is passed on as it is, as
  // the six-core profile shows.
  EXPECT_EQ(sw::engine_settings_for(HardwareTier::C, ModelMode::Fast, hw(8, false, false, "linux", 0)).n_threads, 1u);
  EXPECT_EQ(sw::engine_settings_for(HardwareTier::C, ModelMode::Fast, hw(8, false, false, "linux", 6)).n_threads, 6u);
}

TEST(LoadSettings, PlanFilesLoadThroughTheBridge) {
  // This profile gives two draft tokens, as in the 48 GB row without a GPU above. That matters
  // because the bridge takes no draft model when `n_draft` is 0, and the draft check below would
  // then fail.
  EngineSettings s = sw::engine_settings_for(HardwareTier::A, ModelMode::Quality, hw(48, false, false, "linux", 2));
  s.n_ctx = 2048;  // keep the test's KV cache small
  auto loaded = sw::bridge_load_model(fixture(Fixture::Chat), fixture(Fixture::Mmproj), fixture(Fixture::Draft), s);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(llama_bridge_has_vision(*loaded));
  EXPECT_TRUE(llama_bridge_has_draft(*loaded));
  const GenRun r = generate(*loaded, {{"user", "hi"}}, {.level = 1, .temperature = 0.7f});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.answer, kVisibleAnswer);
  // The result holds a bare bridge handle with no owning wrapper, so the test frees it itself.
  llama_bridge_free(*loaded);

  std::string nul_path = "model";
  // The NUL is appended by hand because building a string from a literal stops at its first NUL,
  // which would leave a plain, valid name.
  nul_path.push_back('\0');
  struct Case {
    std::filesystem::path model;
    // The second row spoils both optional paths and expects the projector's sentence, which fixes
    // the order of the checks: projector before draft.
    std::optional<std::filesystem::path> mmproj, draft;
    std::string err;
  } cases[] = {
      {nul_path, std::nullopt, std::nullopt, "Model path contains interior NUL byte"},
      {fixture(Fixture::Chat), nul_path, nul_path, "Vision mmproj path contains interior NUL byte"},
      {fixture(Fixture::Chat), std::nullopt, nul_path, "Draft model path contains interior NUL byte"},
      {"", std::nullopt, std::nullopt, "Invalid model path"},
  };
  for (const auto& c : cases) {
    auto r2 = sw::bridge_load_model(c.model, c.mmproj, c.draft, s);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error(), c.err);
  }
}

// The model path reaches llama.cpp as text: a name that is not UTF-8 is read as the name its lossy
// decoding gives, one U+FFFD for each maximal subpart.
TEST(LoadSettings, AModelPathOfIllFormedUtf8IsOpenedByItsLossyDecoding) {
  EngineSettings s = sw::engine_settings_for(HardwareTier::C, ModelMode::Fast, hw(8, false, false, "linux", 2));
  // One model is loaded for each reference entry, so the context is kept small.
  s.n_ctx = 512;
  sw::test::TempDir dir;
  for (const auto& c : sw::test::kLossyUtf8Reference) {
    SCOPED_TRACE(c.name);
    // The link carries the decoded name and the load below asks for the raw bytes, so an
    // ill-formed name can open only if it was decoded on the way. A lone 0xFF byte, for example,
    // has to arrive as one U+FFFD.
    std::filesystem::create_symlink(fixture(Fixture::Chat), dir.path() / ("m-" + c.text + ".gguf"));
    auto loaded = sw::bridge_load_model(dir.path() / ("m-" + c.bytes + ".gguf"), std::nullopt, std::nullopt, s);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    llama_bridge_free(*loaded);
    // Different byte strings can decode to the same text, and `create_symlink` throws when the
    // name exists, so each link goes before the next entry.
    std::filesystem::remove(dir.path() / ("m-" + c.text + ".gguf"));
  }
}
