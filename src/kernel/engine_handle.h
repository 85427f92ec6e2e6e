// The engine's shared parts: the one loaded model, the load lock, the abort and shutdown flags and
// the count of running engine operations. Loading and generation live beside this in the engine.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/hardware.h"
#include "kernel/runtime.h"
#include "util/json.h"

struct llama_bridge;

namespace sw {

enum class ModelMode : std::uint8_t { Quality = 0, Fast = 1 };
template <>
struct JsonEnumNames<ModelMode> {
  static constexpr std::array<std::string_view, 2> names = {"quality", "fast"};
};
inline std::string_view model_mode_name(ModelMode m) { return JsonEnumNames<ModelMode>::names[static_cast<int>(m)]; }

struct FileIdentity {
  std::filesystem::path path;
  std::uint64_t size_bytes = 0;
  struct Time {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Time&) const = default;
  };
  std::optional<Time> modified;
};

// Where a loaded model runs, as the load (and on a GPU the automatic fit) chose: how many of its layers
// (the repeating ones and the output layer) went to the GPU, 0 when all run on the CPU, and the context's
// tokens.
struct ModelPlacement {
  std::int32_t gpu_layers = 0;
  std::int32_t total_layers = 0;
  std::uint32_t context_tokens = 0;
  bool operator==(const ModelPlacement&) const = default;
};

// One loaded model, shared between the slot and every generation that borrowed it; the bridge handle is
// freed exactly once, when the last reference goes.
struct LoadedModel {
  std::string model_id;
  std::string model_name;
  std::optional<std::filesystem::path> projector_path;
  std::optional<FileIdentity> draft_identity;
  llama_bridge* handle = nullptr;
  ModelMode mode = ModelMode::Quality;
  bool using_draft = false;
  bool vision_ready = false;
  bool verified_sha256 = false;
  HardwareTier tier = HardwareTier::C;
  std::optional<ModelPlacement> placement;  // none when the loader does not say
  // The bridge runs one generation at a time; a request awaits this lock before it takes a blocking
  // thread, so requests queued behind a long answer hold no thread meanwhile.
  std::shared_ptr<AsyncMutex> generation_lock = std::make_shared<AsyncMutex>();

  LoadedModel() = default;
  LoadedModel(const LoadedModel&) = delete;
  LoadedModel& operator=(const LoadedModel&) = delete;
  ~LoadedModel();  // free_loaded_model
};

struct EngineSlot {
  std::optional<std::string> last_error;
  std::shared_ptr<LoadedModel> model;
};

struct InFlight {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t count = 0;
};

struct EngineHandle {
  struct ModelSlot {
    std::mutex mu;
    EngineSlot slot;
  };
  std::shared_ptr<ModelSlot> model_slot = std::make_shared<ModelSlot>();
  std::shared_ptr<AsyncMutex> load_lock = std::make_shared<AsyncMutex>();
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
};

void begin_engine_operation(InFlight& f);
void end_engine_operation(InFlight& f);
// Waits until no engine operation runs or the timeout (5 s) passes on a monotonic clock; true when idle.
bool wait_engine_idle(InFlight& f, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One begun engine operation, ended exactly once: by end() or, on every other path (failure, throw, a
// task dropped before it ran), when the object goes. Move-only.
class EngineOperation {
 public:
  EngineOperation() = default;
  // Begins an operation on `f`.
  static EngineOperation begin(std::shared_ptr<InFlight> f);
  EngineOperation(EngineOperation&& o) noexcept : f_(std::move(o.f_)) {}
  EngineOperation& operator=(EngineOperation&& o) noexcept {
    if (this != &o) {
      end();
      f_ = std::move(o.f_);
    }
    return *this;
  }
  EngineOperation(const EngineOperation&) = delete;
  EngineOperation& operator=(const EngineOperation&) = delete;
  ~EngineOperation() { end(); }
  void end() {
    if (auto f = std::move(f_)) end_engine_operation(*f);
  }
  bool active() const { return f_ != nullptr; }

 private:
  std::shared_ptr<InFlight> f_;
};

// Takes the loaded model out of the slot. The caller drops the returned reference after releasing every
// lock, so a model is never freed while a lock that other work waits on is held.
std::shared_ptr<LoadedModel> take_loaded_model(EngineHandle& e);

// Abort: generation + 1, abort flag and bridge abort raised, model taken out and released, then a wait
// of up to 5 s; when the work drained and the engine is not shutting down, the abort is lowered again.
// Returns whether the work drained.
bool abort_engine(EngineHandle& e);

}  // namespace sw
