// What command bodies need of the application shell: paths, events, native dialogs, windows, exit.
// The GTK shell implements it; tests use a small fake.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json.h"
#include "util/result.h"

namespace sw {

enum class UserDir { Downloads, Documents, Home };

struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> directory;  // folder shown first
  std::string file_name;                            // suggested name (save dialogs)
  // (filter name, file extensions without the dot)
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

using DialogDone = std::move_only_function<void(std::optional<std::filesystem::path>)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application-data directory (not created here).
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual std::optional<std::filesystem::path> user_dir(UserDir which) const = 0;

  // Emits an event to the page. Callable from any thread; events reach the page in the order emitted.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // Native file dialogs, shown on the main thread; `done` is called exactly once, from any thread,
  // with the chosen path or nullopt when the user cancelled.
  virtual void show_save_dialog(FileDialogOptions options, DialogDone done) = 0;
  virtual void show_open_dialog(FileDialogOptions options, DialogDone done) = 0;

  virtual bool has_window(std::string_view label) const = 0;
  // Keeps the window's content out of screen capture; an error sentence when the platform cannot.
  virtual Status set_content_protection(std::string_view label, bool enabled) = 0;

  // Shows a file in the desktop's file manager (never through a shell).
  virtual Status reveal_in_file_manager(const std::filesystem::path& file) = 0;

  // Ends the event loop and the process with `code`; restart ends the event loop in order and then
  // executes `program` (the freshly installed one, by its path) with the same arguments.
  virtual void request_exit(int code) = 0;
  virtual void request_restart(std::filesystem::path program) = 0;

  // The application's status as the page's first document starts with it, so that its first frame
  // already shows the screen the status selects. Later documents (a reload) ask for it as usual.
  virtual void offer_start_status(const Json& status) { (void)status; }
};

}  // namespace sw
