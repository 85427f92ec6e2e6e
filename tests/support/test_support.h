// Shared test pieces: a temporary directory, a fake application handle that records events, and a
// task runtime for the duration of a test.
#pragma once
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/app_handle.h"
#include "app/commands.h"
#include "kernel/runtime.h"
#include "app/startup.h"

namespace sw::test {

// A fresh directory under the system's temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The application handle of the tests: an application-data directory of its own, recorded events,
// and dialogs answered by a function the test sets.
class FakeAppHandle : public AppHandle {
 public:
  explicit FakeAppHandle(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  std::optional<std::filesystem::path> user_dir(UserDir) const override { return data_dir_ / "user"; }
  void emit(std::string_view event, const Json& payload) override;
  void show_save_dialog(FileDialogOptions o, DialogDone done) override { done(dialog_answer ? dialog_answer(o) : std::nullopt); }
  void show_open_dialog(FileDialogOptions o, DialogDone done) override { done(dialog_answer ? dialog_answer(o) : std::nullopt); }
  bool has_window(std::string_view label) const override { return label == "main"; }
  Status set_content_protection(std::string_view, bool) override { return {}; }
  Status reveal_in_file_manager(const std::filesystem::path& p) override {
    revealed.push_back(p);
    return {};
  }
  void request_exit(int) override {}
  void request_restart(std::filesystem::path) override {}

  std::vector<std::pair<std::string, Json>> events() const;

  std::function<std::optional<std::filesystem::path>(const FileDialogOptions&)> dialog_answer;
  std::vector<std::filesystem::path> revealed;

 private:
  std::filesystem::path data_dir_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The "chat-stream-event" payloads of one request, in the order they were emitted.
std::vector<Json> chat_stream_events(const FakeAppHandle& app, const std::string& request_id);

// An invocation's answer, awaited by the test thread.
struct Answer {
  bool ok = false;
  Json value;
};

class AnswerWaiter {
 public:
  Responder responder();
  // Waits up to `timeout` for the answer; nullopt when none came. The limit only catches a hang: a
  // command under the sanitizers on a busy machine may take several times its usual time.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  // Shared with the responders, so that an answer coming after the waiter gave up lands in memory
  // that still exists.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Managed states of a CPU-only machine with `ram_gb` of memory and the given tier.
inline std::shared_ptr<ManagedStates> cpu_only_states(std::uint64_t ram_gb, HardwareTier tier) {
  HardwareProfile h;
  h.total_ram_gb = ram_gb;
  h.gpu_summary = "CPU-only";
  return std::make_shared<ManagedStates>(make_app_state(std::move(h), tier));
}

// Dispatches one command and waits for its answer.
Answer invoke(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<ManagedStates>& states,
              std::string command, InvokeBody body = Json::object());

}  // namespace sw::test
