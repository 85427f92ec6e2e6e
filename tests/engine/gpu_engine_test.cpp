// The engine on Mesa's software Vulkan device (allowed to this test program only, through the test
// hooks): on a machine with a GPU a load runs the automatic fit, and the engine's status says where the
// model went.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <future>

#include "catalog/integrity.h"
#include "engine/engine_load.h"
#include "engine/load_settings.h"
#include "fixture_engine.h"
#include "gguf_fixtures.h"
#include "kernel/engine_status.h"
#include "llama_bridge.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw {
namespace {

namespace fs = std::filesystem;
using fixtures::Fixture;

// Asked for before anything loads a backend.
const bool kSoftwareGpu = setenv("STILLWEND_TEST_HOOKS", "1", 0) == 0 && setenv("STILLWEND_TEST_SOFTWARE_GPU", "1", 1) == 0;

HardwareProfile gpu_machine() {
  HardwareProfile h;
  h.os = "linux";
  h.arch = "x86_64";
  h.total_ram_gb = 16;
  h.physical_cpu_cores = 2;
  h.has_gpu_acceleration = true;
  h.gpu_summary = "Hardware GPU (/dev/dri or NVIDIA)";
  return h;
}

struct GpuEngineTest : ::testing::Test {
  Runtime runtime{2, 4};
  std::shared_ptr<AppState> state = make_app_state(gpu_machine(), HardwareTier::B);

  static fs::path fixture(Fixture f) { return test::shared_fixture(f); }
  static LoadTarget chat_target() { return test::fixture_chat_target("fixture-chat", HardwareTier::B); }
  Result<EngineStatus> ensure(LoadTarget t) { return test::load_to_end(runtime, *state, std::move(t), std::chrono::seconds(120)); }
};

TEST_F(GpuEngineTest, FittedLoadSaysWhereTheModelRuns) {
  ASSERT_TRUE(kSoftwareGpu);
  uint64_t memory = 0;
  ASSERT_GE(llama_bridge_gpu_devices(nullptr, 0, &memory), 1) << "no Vulkan device: is mesa-vulkan-drivers installed?";
  const EngineSettings settings = engine_settings_for(HardwareTier::B, ModelMode::Fast, state->hardware);
  ASSERT_LT(settings.n_gpu_layers, 0);  // a machine with a GPU loads with the automatic fit
  auto s = ensure(chat_target());
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->placement);
  // The fixture has two layers and its output layer; the context is the one the settings ask for. The
  // fit keeps the head-room free: Mesa's software device has a fixed heap (2 GiB), no more than the
  // settings' head-room (2 GiB or more on every tier), so nothing goes to it; a device with room to spare
  // takes the whole model.
  const bool room = (memory >> 20) > settings.fit_margin_mib + 256;
  EXPECT_EQ(*s->placement,
            (ModelPlacement{.gpu_layers = room ? 3 : 0, .total_layers = 3, .context_tokens = settings.n_ctx}));
  const Json j = engine_status_to_json(*s);
  EXPECT_EQ(j["offload"].dump(), std::string(R"({"gpuLayers":)") + (room ? "3" : "0") +
                                     R"(,"totalLayers":3,"contextTokens":)" + std::to_string(settings.n_ctx) + "}");
  EXPECT_EQ(engine_status_to_json(engine_status_snapshot(state->engine)), j);
  // Without a model there is no placement to show.
  abort_engine(state->engine);
  EXPECT_EQ(engine_status_to_json(engine_status_snapshot(state->engine))["offload"], nullptr);
}

}  // namespace
}  // namespace sw
