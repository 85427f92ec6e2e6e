// The application's one managed state. The engine, voice and privacy groups and the four flags are
// shared parts that tasks clone; the other fields are plain members behind their own locks.
#pragma once
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/hardware.h"
#include "kernel/runtime.h"
#include "kernel/engine_handle.h"
#include "kernel/privacy_state.h"
#include "kernel/voice_handle.h"
#include "util/version.h"

namespace sw {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_flag(bool v = false) { return std::make_shared<std::atomic<bool>>(v); }

struct AppState {
  HardwareProfile hardware;
  EngineHandle engine;
  VoiceHandle voice_runtime;
  std::shared_ptr<PrivacyState> privacy;
  CancelFlag model_download_cancel = make_flag();
  CancelFlag voice_download_cancel = make_flag();
  CancelFlag model_transfer_busy = make_flag();
  CancelFlag update_install_busy = make_flag();

  std::mutex model_mode_mu;
  ModelMode model_mode = ModelMode::Quality;
  std::mutex selected_model_mu;
  std::optional<std::string> selected_model;
  std::mutex active_streams_mu;
  std::map<std::string, CancelFlag> active_streams;
  std::mutex pending_cancels_mu;
  std::deque<std::string> pending_cancels;
  std::mutex exported_files_mu;
  std::vector<std::filesystem::path> exported_files;
  AsyncMutex model_operation_lock;
  HardwareTier hardware_tier = HardwareTier::C;
};

// Raises every chat request's cancel flag and empties the map.
void cancel_all_chat_streams(AppState& state);

// Takes a busy flag by compare-and-set from false to true; false when someone else holds it.
inline bool try_take_busy(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

// Clears a busy flag when the scope ends, whatever the outcome.
class BusyGuard {
 public:
  explicit BusyGuard(CancelFlag flag) : flag_(std::move(flag)) {}
  BusyGuard(BusyGuard&&) = default;
  ~BusyGuard() { if (flag_) flag_->store(false); }

 private:
  CancelFlag flag_;
};

}  // namespace sw
