// Decode tokens/s of a `chat_stream` request (guard and events included) against the bridge alone on
// the same model in the same process, and the time one token spends in the callback up to its event
// reaching the window's queue. Prints key=value lines and the ratio.
// Usage: chat_bench [--model <gguf>] [--reps n]   (default model: the random-weights test fixture)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "kernel/app_state.h"
#include "app/startup.h"
#include "chat/chat_stream.h"
#include "engine/load_settings.h"
#include "gguf_fixtures.h"
#include "llama_bridge.h"

namespace {

using namespace sw;

// The window's queue: events are appended and counted, nothing else.
class QueueApp : public AppHandle {
 public:
  Result<std::filesystem::path> app_data_dir() const override { return std::filesystem::temp_directory_path(); }
  std::optional<std::filesystem::path> user_dir(UserDir) const override { return std::nullopt; }
  // Takes the lock before serialising, so the cost of turning the payload into text counts towards
  // the time measured per event. The event name is dropped; main tells events apart only by their
  // position in the queue.
  void emit(std::string_view, const Json& payload) override {
    std::lock_guard l(mu);
    queue.push_back(payload.dump());
  }
  // Both dialogs answer at once with no choice, so a caller waiting for the callback is never left
  // hanging.
  void show_save_dialog(FileDialogOptions, DialogDone d) override { d(std::nullopt); }
  void show_open_dialog(FileDialogOptions, DialogDone d) override { d(std::nullopt); }
  bool has_window(std::string_view) const override { return true; }
  Status set_content_protection(std::string_view, bool) override { return {}; }
  Status reveal_in_file_manager(const std::filesystem::path&) override { return {}; }
  void request_exit(int) override {}
  void request_restart(std::filesystem::path) override {}
  // Guards `queue`: events can be emitted from the runtime's threads while main reads from its
  // own.
  std::mutex mu;
  std::vector<std::string> queue;
};

bool sink(const char*, size_t, bool, void* user) {
  ++*static_cast<int*>(user);
  return true;
}

// The stats start zeroed, and a failed call is only reported on stderr: its `decode_tps` is still
// returned and enters the caller's sum.
double bridge_alone(llama_bridge* h, int max_tokens) {
  llama_bridge_message m[] = {{"system", "You are a helper."}, {"user", "Tell me about the sea."}};
  int n = 0;
  llama_bridge_gen_stats s{};
  char err[1024] = "";
  if (llama_bridge_generate(h, m, 2, nullptr, 0, 0, max_tokens, kChatTemperature, sink, &n, nullptr, &s, err, sizeof err) != 0)
    std::fprintf(stderr, "generate failed: %s\n", err);
  return s.decode_tps;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  // Both averages divide by this count, so it must be at least 1.
  int reps = 3;
  // Arguments are read in pairs, so a last flag without a value is ignored: with `--reps` alone,
  // argc is 2, the loop never runs and reps stays 3.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--model") model = argv[i + 1];
    else if (k == "--reps") reps = std::atoi(argv[i + 1]);
  }
  auto dir = std::filesystem::temp_directory_path() / "stillwend-chat-bench";
  std::filesystem::create_directories(dir);
  if (model.empty()) model = fixtures::ensure(fixtures::Fixture::Random, dir).string();

  HardwareProfile hw{.physical_cpu_cores = 4};
  auto loaded = bridge_load_model(model, std::nullopt, std::nullopt, engine_settings_for(HardwareTier::C, ModelMode::Fast, hw));
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  Runtime runtime(2, 2);
  auto state = make_app_state(hw, HardwareTier::C);
  auto lm = std::make_shared<LoadedModel>();
  // The slot gets the very handle that `bridge_alone` uses, so both sides of the ratio run on one
  // loaded model.
  lm->handle = *loaded;
  lm->model_id = "bench";
  state->engine.model_slot->slot.model = lm;
  auto app = std::make_shared<QueueApp>();
  auto routes = std::make_shared<ChatRoutes>();

  const int budget = thinking_token_budget(ThinkingLevel::Off);
  bridge_alone(*loaded, budget);  // warm-up, not counted
  double bridge_sum = 0, chat_sum = 0;
  for (int r = 0; r < reps; ++r) {
    // The two measurements alternate within each round, so a slow change in machine load affects
    // both sums alike.
    bridge_sum += bridge_alone(*loaded, budget);
    ChatStreamRequest req{.request_id = "bench-" + std::to_string(r), .thinking_level = ThinkingLevel::Off,
                          .messages = {{"user", "Tell me about the sea."}}};
    auto fut = asio::co_spawn(runtime.executor(), chat_stream(app, state, req, routes), asio::use_future);
    // Blocks until the coroutine has finished, so the next bridge run does not overlap this
    // request on the shared handle.
    auto res = fut.get();
    if (!res) {
      std::fprintf(stderr, "chat failed: %s\n", res.error().c_str());
      return 1;
    }
    std::lock_guard l(app->mu);
    // The queue is never cleared between rounds; the newest entry is taken as this request's
    // closing event, the one carrying the metrics.
    auto done = Json::parse(app->queue.back());
    chat_sum += done["metrics"]["decodeTps"].get<double>();
  }

  // One token through the callback: guard, event payload and the queue.
  LocalGenerationJob job{.app = app, .request_id = "cb", .backend = "local", .guard = std::make_shared<SharedGuard>(),
                         .blocked = make_flag(), .cancel = make_flag()};
  job.guard->guard = persona_prompt_and_guard("general-assistant");
  auto ctx = make_token_context(job);
  const std::string piece = " sea";
  constexpr int kCalls = 20000;
  auto t0 = std::chrono::steady_clock::now();
  // Called directly on this thread with a fixed piece and no model running, so decoding adds
  // nothing to the average.
  for (int i = 0; i < kCalls; ++i) on_generated_token(piece.data(), piece.size(), false, &ctx);
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / kCalls;

  // The ratio needs no division by reps, since it cancels out: sums of 270 and 300 over 3 rounds
  // give 90, 100 and 0.900.
  std::printf("bridge_decode_tps=%.2f\nchat_decode_tps=%.2f\nratio=%.3f\nevent_overhead_ns=%.0f\n", bridge_sum / reps,
              chat_sum / reps, chat_sum / bridge_sum, ns);
  // The slot and `lm` share ownership of the model, so both references are dropped here, while the
  // state and the runtime still exist.
  state->engine.model_slot->slot.model.reset();
  lm.reset();
  return 0;
}
