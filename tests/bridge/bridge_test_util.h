// Shared pieces of the bridge tests: fixture files, loading and a recording generation call.
#pragma once
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "gguf_fixtures.h"
#include "llama_bridge.h"

namespace bt {

using sw::fixtures::Fixture;

// The fixture's path in this process's fixture directory (written on first use).
std::string fixture(Fixture f);
// The scripted model carrying a model family's published chat template, in the same directory.
std::string family_model(sw::fixtures::Family f);

struct LoadOptions {
  std::string model;
  std::string mmproj;
  std::string draft;
  uint32_t n_ctx = 2048;
  uint32_t n_batch = 512;
  uint32_t n_ubatch = 512;
  int32_t n_draft = 0;
  // One compute thread: ggml's threads meet at spinning barriers, so on a machine whose cores are all
  // taken (two test programs on two cores) each barrier waits out a preempted thread's time slice and a
  // fixture's answer takes minutes instead of seconds. The application's own thread count is tested
  // with the engine.
  int32_t n_threads = 1;
  int32_t n_gpu_layers = 0;  // CPU only; < 0: the automatic fit
  uint32_t fit_margin_mib = 0;  // head-room the fit keeps free on each device; 0: the bridge's 1024
};

struct Handle {
  llama_bridge* h = nullptr;
  std::string err;
  explicit Handle(const LoadOptions& o);
  ~Handle() { llama_bridge_free(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct Msg {
  std::string role, content;
};

struct GenRun {
  int rc = -2;
  std::string answer;
  std::vector<std::string> deltas;
  int heartbeats = 0;
  llama_bridge_gen_stats stats{};
  std::string err;
};

struct RunOptions {
  int level = 0;
  int max_tokens = 0;
  float temperature = 0.0f;
  std::vector<std::vector<uint8_t>> images;
  const bool* cancel = nullptr;
  int stop_after_deltas = -1;  // the callback answers false after this many deltas
};

GenRun generate(llama_bridge* h, const std::vector<Msg>& msgs, const RunOptions& o = {});

// A terse system prompt, 40 questions with their answers (far more than a context of 512 tokens
// holds), then "Say hello.".
std::vector<Msg> long_conversation();

// The scripted chat answer as the raw text the model writes.
inline const std::string kRawAnswer = "<think>Let me think.</think>Hello, w\xC3\xB6rld! The end.";
inline const std::string kVisibleAnswer = "Hello, w\xC3\xB6rld! The end.";

// A valid 24-bit BMP of w x h pixels.
std::vector<uint8_t> make_bmp(int w, int h);
// A PNG declaring w x h in its IHDR, with a few bytes of image data that do not decode.
std::vector<uint8_t> make_png_header(uint32_t w, uint32_t h);

}  // namespace bt
