// The GPU path on Mesa's software Vulkan device (lavapipe), which this test program is allowed to use
// (STILLWEND_TEST_SOFTWARE_GPU, test builds only): the fixture models loaded through ggml's Vulkan
// backend with the automatic fit answer as the CPU backend does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bridge_internal.h"
#include "bridge_test_util.h"
#include "gpu_backend.h"
#include "util/sanitized.h"

#ifdef STILLWEND_SANITIZED
// Under AddressSanitizer this program runs without the allocator's quarantine: lavapipe allocates every
// compute dispatch's scratch memory through malloc, and with freed memory held back each one takes fresh
// pages (about five times the run time). Overflows, leaks, undefined behaviour and a use of freed memory
// before it is handed out again are still reported. ASAN_OPTIONS, when it names the setting, wins.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

using namespace bt;

namespace {
// Asked for before anything loads a backend.
const bool kSoftwareGpu = setenv("STILLWEND_TEST_HOOKS", "1", 0) == 0 && setenv("STILLWEND_TEST_SOFTWARE_GPU", "1", 1) == 0;
const std::vector<Msg> kHello = {{"system", "You are terse."}, {"user", "Say hello."}};
}  // namespace

TEST(BridgeGpu, TheSoftwareDeviceIsTheGpuHere) {
  ASSERT_TRUE(kSoftwareGpu);
  char name[256];
  uint64_t memory = 0;
  const int n = llama_bridge_gpu_devices(name, sizeof name, &memory);
  ASSERT_GE(n, 1) << "no Vulkan device: is mesa-vulkan-drivers (lavapipe) installed?";
  EXPECT_NE(std::string(name).find("llvmpipe"), std::string::npos) << name;
  EXPECT_GT(memory, 0u);
  // ggml was given exactly the chosen devices.
  const char* visible = std::getenv("GGML_VK_VISIBLE_DEVICES");
  ASSERT_NE(visible, nullptr);
  EXPECT_FALSE(std::string(visible).empty());
}

// The fit (n_gpu_layers -1) offloads the fixture models to the device, and greedy decoding gives the
// CPU's tokens: on the scripted model, whose every step has one clear winner, and on random weights,
// whose logits differ between the backends by rounding only (F32 weights; the answer is held to 12
// tokens, where no step of this prompt has two candidates within that rounding).
TEST(BridgeGpu, FittedLoadAnswersAsTheCpu) {
  struct Case {
    Fixture model;
    std::vector<Msg> msgs;
    int max_tokens;
  } cases[] = {
      {Fixture::Chat, kHello, 0},
      {Fixture::Random, {{"user", "Tell me about the sea and the ships on it."}}, 12},
  };
  for (const auto& c : cases) {
    Handle cpu({.model = fixture(c.model), .n_threads = 1});
    Handle gpu({.model = fixture(c.model), .n_threads = 1, .n_gpu_layers = -1});
    ASSERT_NE(cpu.h, nullptr) << cpu.err;
    ASSERT_NE(gpu.h, nullptr) << gpu.err;
    EXPECT_FALSE(cpu.h->on_gpu);
    EXPECT_TRUE(gpu.h->on_gpu);
    // Every layer and the output layer fit on the device: the fit leaves llama.cpp's "all" (-1) or
    // names more layers than the repeating ones.
    const int32_t n = gpu.h->n_gpu_layers;
    EXPECT_TRUE(n < 0 || n > llama_model_n_layer(gpu.h->model)) << n;
    EXPECT_EQ(gpu.h->n_ctx, cpu.h->n_ctx);
    // What the handle reports of it.
    int32_t layers = 7;
    uint32_t ctx = 0;
    EXPECT_TRUE(llama_bridge_offload(gpu.h, &layers, &ctx));
    EXPECT_EQ(layers, n);
    EXPECT_EQ(ctx, gpu.h->n_ctx);
    EXPECT_FALSE(llama_bridge_offload(cpu.h, &layers, &ctx));
    EXPECT_EQ(layers, 0);
    EXPECT_EQ(ctx, cpu.h->n_ctx);
    EXPECT_FALSE(llama_bridge_offload(nullptr, nullptr, nullptr));
    const GenRun a = generate(cpu.h, c.msgs, {.max_tokens = c.max_tokens});
    const GenRun b = generate(gpu.h, c.msgs, {.max_tokens = c.max_tokens});
    ASSERT_EQ(a.rc, 0) << a.err;
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_FALSE(a.answer.empty());
    EXPECT_EQ(b.answer, a.answer);
    EXPECT_EQ(b.stats.generated_tokens, a.stats.generated_tokens);
    if (c.model == Fixture::Chat) {
      EXPECT_EQ(b.answer, kRawAnswer);
    }
  }
}

// The projector and the draft model go to the GPU with the main model, and the handle has both.
TEST(BridgeGpu, ProjectorAndDraftLoadOnTheGpu) {
  Handle h({.model = fixture(Fixture::Chat), .mmproj = fixture(Fixture::Mmproj), .draft = fixture(Fixture::Draft),
            .n_draft = 4, .n_threads = 1, .n_gpu_layers = -1});
  ASSERT_NE(h.h, nullptr) << h.err;
  EXPECT_TRUE(h.h->on_gpu);
  EXPECT_TRUE(llama_bridge_has_vision(h.h));
  EXPECT_TRUE(llama_bridge_has_draft(h.h));
  const GenRun r = generate(h.h, kHello);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.answer, kRawAnswer);
}

// The projector's and the draft model's GPU loads refused (the draft's by llama.cpp itself: a main GPU
// that does not exist): each is loaded once more on the CPU, so the handle still has vision and
// speculation, and the main model stays on the device.
TEST(BridgeGpu, RefusedProjectorAndDraftAreRetriedOnTheCpu) {
  struct Case {
    const char* refused;
    bool vision, draft;
  } cases[] = {{"projector", true, true}, {"draft", true, true}, {"projector,draft", true, true}};
  for (const auto& c : cases) {
    ASSERT_EQ(setenv("STILLWEND_TEST_GPU_REFUSES", c.refused, 1), 0);
    Handle h({.model = fixture(Fixture::Chat), .mmproj = fixture(Fixture::Mmproj), .draft = fixture(Fixture::Draft),
              .n_draft = 4, .n_threads = 1, .n_gpu_layers = -1});
    unsetenv("STILLWEND_TEST_GPU_REFUSES");
    ASSERT_NE(h.h, nullptr) << c.refused << ": " << h.err;
    EXPECT_TRUE(h.h->on_gpu) << c.refused;
    EXPECT_EQ(llama_bridge_has_vision(h.h), c.vision) << c.refused;
    EXPECT_EQ(llama_bridge_has_draft(h.h), c.draft) << c.refused;
    const GenRun r = generate(h.h, kHello);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.answer, kRawAnswer) << c.refused;
  }
}

// The main model's GPU load refused (by llama.cpp itself: a main GPU that does not exist): the load fails
// with llama.cpp's captured error as its sentence, not retried on the CPU, and leaves nothing behind: the
// next load works. A load on the CPU is not touched by the refusal.
TEST(BridgeGpu, RefusedModelLoadFailsWithTheCapturedError) {
  ASSERT_EQ(setenv("STILLWEND_TEST_GPU_REFUSES", "model", 1), 0);
  Handle refused({.model = fixture(Fixture::Chat), .n_threads = 1, .n_gpu_layers = -1});
  Handle cpu({.model = fixture(Fixture::Chat), .n_threads = 1});
  unsetenv("STILLWEND_TEST_GPU_REFUSES");
  EXPECT_EQ(refused.h, nullptr);
  EXPECT_NE(refused.err.find("invalid value for main_gpu"), std::string::npos) << refused.err;
  ASSERT_NE(cpu.h, nullptr) << cpu.err;
  Handle again({.model = fixture(Fixture::Chat), .n_threads = 1, .n_gpu_layers = -1});
  ASSERT_NE(again.h, nullptr) << again.err;
  EXPECT_TRUE(again.h->on_gpu);
  EXPECT_EQ(generate(again.h, kHello).answer, kRawAnswer);
}

// The fit with little room on the device: the head-room (fit_margin_mib) leaves only part of the device's
// memory to the model. Mesa's software device reports a fixed heap and no memory budget, so the room the
// fit sees is exactly the device's memory less the head-room, the same on every load. The smallest room
// that takes every layer is found by bisection; one MiB less leaves some layers on the CPU, and no room at
// all leaves every layer there. The context keeps the requested size in each case: llama.cpp's fit changes
// only a context left to it (0), and the bridge always names one. Each load answers as the CPU does.
TEST(BridgeGpu, FitWithLittleRoomOffloadsPartOfTheLayers) {
  uint64_t memory = 0;
  ASSERT_GE(llama_bridge_gpu_devices(nullptr, 0, &memory), 1);
  const uint32_t device_mib = static_cast<uint32_t>(memory >> 20);
  const std::vector<Msg> prompt = {{"user", "Tell me about the sea and the ships on it."}};
  const LoadOptions base{.model = fixture(Fixture::Random), .n_ctx = 16384, .n_threads = 1, .n_gpu_layers = -1};
  Handle cpu({.model = base.model, .n_ctx = base.n_ctx, .n_threads = 1});
  ASSERT_NE(cpu.h, nullptr) << cpu.err;
  const int32_t all = llama_model_n_layer(cpu.h->model) + 1;  // the repeating layers and the output layer
  const GenRun expected = generate(cpu.h, prompt, {.max_tokens = 12});
  ASSERT_EQ(expected.rc, 0) << expected.err;
  // Layers on the device when the fit has `room_mib` of it.
  auto load_with_room = [&](uint32_t room_mib) {
    LoadOptions o = base;
    o.fit_margin_mib = device_mib - room_mib;
    return std::make_unique<Handle>(o);
  };
  auto layers_of = [&](const Handle& h) {
    int32_t layers = 0;
    return llama_bridge_offload(h.h, &layers, nullptr) ? (layers < 0 || layers > all ? all : layers) : 0;
  };
  uint32_t lo = 0, hi = device_mib - 1;  // the fit takes everything at `hi`, not at `lo`
  ASSERT_EQ(layers_of(*load_with_room(hi)), all);
  while (hi - lo > 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    (layers_of(*load_with_room(mid)) == all ? hi : lo) = mid;
  }
  struct Case {
    uint32_t room_mib;
    bool partial;  // else none
  } cases[] = {{hi - 1, true}, {0, false}};
  for (const auto& c : cases) {
    auto h = load_with_room(c.room_mib);
    ASSERT_NE(h->h, nullptr) << c.room_mib << " MiB: " << h->err;
    const int32_t layers = layers_of(*h);
    if (c.partial) {
      EXPECT_GT(layers, 0) << "every layer needs " << hi << " MiB";
      EXPECT_LT(layers, all) << "every layer needs " << hi << " MiB";
    } else {
      EXPECT_EQ(layers, 0);
    }
    uint32_t n_ctx = 0;
    llama_bridge_offload(h->h, nullptr, &n_ctx);
    EXPECT_EQ(n_ctx, base.n_ctx);
    const GenRun r = generate(h->h, prompt, {.max_tokens = 12});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.answer, expected.answer) << c.room_mib << " MiB, " << layers << " layers";
  }
}
