// The GTK shell's class, shared by the files of src/shell that each hold one of its jobs: the window
// and web view (window.cpp), the two URI schemes (uri_schemes.cpp), the message channel
// (message_channel.cpp), the close warning (close_warning.cpp), the microphone's arming
// (microphone.cpp), the native dialogs (dialogs.cpp) and the test-only commands (test_commands.cpp).
// Private to the shell: nothing outside src/shell includes it.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "app/startup.h"
#include "privacy/privacy_controls.h"
#include "shell/capability.h"
#include "shell/gtk_shell.h"
#include "shell/serial_worker.h"
#include "shell/sql_plugin.h"
#include "shell/upload.h"

namespace sw::shell {

inline constexpr const char* kScheme = "stillwend";
inline constexpr std::string_view kOrigin = "stillwend://localhost";

inline bool on_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

inline std::string dump(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

// A fresh random key for the bridge script of this process (128 bits, hex).
std::string new_bridge_key();

// Ends the process after one line on standard error.
[[noreturn]] void fatal(const std::string& message);

// Work handed to the GTK thread, run in the order posted.
class MainQueue {
 public:
  void post(std::move_only_function<void()> job) {
    bool schedule;
    {
      std::lock_guard l(mu_);
      jobs_.push_back(std::move(job));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }

 private:
  static gboolean drain(gpointer self) {
    auto* q = static_cast<MainQueue*>(self);
    for (;;) {
      std::deque<std::move_only_function<void()>> batch;
      {
        std::lock_guard l(q->mu_);
        if (q->jobs_.empty()) {
          q->scheduled_ = false;
          return G_SOURCE_REMOVE;
        }
        batch.swap(q->jobs_);
      }
      for (auto& j : batch) j();
    }
  }
  std::mutex mu_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool scheduled_ = false;
};

struct Listener {
  std::string event;
  std::uint64_t id;
  std::int64_t handler;
};

// The state of the test-only commands (test_commands.cpp); null in builds without them.
struct TestHooks;
std::shared_ptr<TestHooks> new_test_hooks();

class GtkShell final : public AppHandle, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(AppContext ctx, ShellSetup setup, ShellOptions opts)
      : ctx_(std::move(ctx)), setup_(std::move(setup)), opts_(std::move(opts)) {}

  // ---- AppHandle ----
  Result<std::filesystem::path> app_data_dir() const override {
    const char* base = g_get_user_data_dir();
    if (!base || !*base) return fail("The user data folder is unknown.");
    return std::filesystem::path(base) / ctx_.identifier;
  }
  std::optional<std::filesystem::path> user_dir(UserDir which) const override {
    const char* d = nullptr;
    switch (which) {
      case UserDir::Downloads: d = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); break;
      case UserDir::Documents: d = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); break;
      case UserDir::Home: d = g_get_home_dir(); break;
    }
    if (!d || !*d) return std::nullopt;
    return std::filesystem::path(d);
  }
  void emit(std::string_view event, const Json& payload) override {
    std::string name(event), text = dump(payload);  // serialised here: nothing throws on the GTK thread
    queue_.post([self = shared_from_this(), name = std::move(name), text = std::move(text)] { self->deliver(name, text); });
  }
  void show_save_dialog(FileDialogOptions o, DialogDone done) override { file_dialog(true, std::move(o), std::move(done)); }
  void show_open_dialog(FileDialogOptions o, DialogDone done) override { file_dialog(false, std::move(o), std::move(done)); }
  bool has_window(std::string_view label) const override { return label == kMainWindow && window_open_.load(); }
  Status set_content_protection(std::string_view label, bool) override {
    if (!has_window(label)) return fail("The window " + std::string(label) + " does not exist.");
    return fail(kNoContentProtectionOnLinux);
  }
  Status reveal_in_file_manager(const std::filesystem::path& file) override;
  void request_exit(int code) override {
    queue_.post([self = shared_from_this(), code] { self->exit_code_ = code; self->quit(); });
  }
  void request_restart(std::filesystem::path program) override {
    queue_.post([self = shared_from_this(), program = std::move(program)] {
      self->restart_program_ = program;
      self->quit();
    });
  }

  void offer_start_status(const Json& status) override {
    std::string text = dump(status);
    queue_.post([self = shared_from_this(), text = std::move(text)] { self->add_start_status(text); });
  }

  // ---- loop (window.cpp) ----
  [[noreturn]] void run();

 private:
  // window.cpp: the window, the web view and the event loop.
  void on_ready();
  void create_window();
  void quit();
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer);
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static void load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  void add_start_status(const std::string& status);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  // uri_schemes.cpp: the page's assets and the byte arguments' uploads.
  void register_schemes(WebKitWebContext* context);
  static void serve(WebKitURISchemeRequest* req, gpointer self);
  static void serve_upload(WebKitURISchemeRequest* req, gpointer self);
  void read_upload(WebKitURISchemeRequest* req, std::uint64_t slot);
  static void upload_answer(WebKitURISchemeRequest* req, int status, const Json& body);

  // message_channel.cpp: command messages in, answers and events out.
  void add_message_handler(WebKitUserContentManager* ucm);
  static void message_cb(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  void on_message(JSCValue* value);
  void answer(std::uint64_t page, const std::string& request, const std::string& envelope);
  void route(Invocation inv);          // message thread
  void shell_command(Invocation inv);  // GTK thread
  void plugin_event(std::string_view cmd, const Json& args, const Responder& r);
  void deliver(const std::string& event, const std::string& payload);
  void flush_events();

  // close_warning.cpp: closing while an answer is written.
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static bool is_close_warning_command(std::string_view cmd);
  bool close_warning_command(const std::string& cmd, const Json& args, const Responder& r);
  void close_request_answer(std::string_view answer, const Responder& r);
  void close_now();

  // microphone.cpp: the microphone granted only right after the user's own press.
  void add_dictation_press(WebKitUserContentManager* ucm);
  void connect_user_input(WebKitWebView* view);
  void keep_mic_armed(Invocation& inv);  // message thread
  static gboolean permission(WebKitWebView* v, WebKitPermissionRequest* req, gpointer self);
  static gboolean user_input(GtkWidget*, GdkEvent* e, gpointer self);
  static void dictation_press(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);

  // dialogs.cpp: the native file dialogs.
  void file_dialog(bool save, FileDialogOptions o, DialogDone done);

  // test_commands.cpp: the hidden test-only commands; each answers false in builds without them.
  bool is_test_command(std::string_view cmd) const;  // one that test_command answers on the GTK thread
  bool test_command(Invocation& inv);                // GTK thread; true: answered
  // Message thread: answers __test_hold_answers, and holds back the answer of a command it named.
  bool test_hold_answer(Invocation& inv);            // true: answered
  bool test_dialog(bool save, const FileDialogOptions& o, DialogDone& done);  // true: answered
  static bool test_bytes_as_lists();
  static void test_paint_probe(WebKitUserContentManager* ucm);

  AppContext ctx_;
  ShellSetup setup_;
  ShellOptions opts_;
  MainQueue queue_;
  SerialWorker commands_;  // application commands run here, one after another, off the GTK thread
  SerialWorker messages_;  // the page's messages are read here, in the order they came
  std::string bridge_key_ = new_bridge_key();
  // Byte arguments posted by the bridge script, waiting for the message that names them. The number
  // of the current document is raised on every new one; an upload belongs to the document it came from.
  UploadStore uploads_;
  std::atomic<std::uint64_t> page_{1};
  // The start status's script, until the first document has committed (GTK thread only).
  WebKitUserScript* start_script_ = nullptr;
  bool first_document_committed_ = false;
  std::unique_ptr<SqlPlugin> sql_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_ctx_ = nullptr;
  std::atomic<bool> window_open_{false};
  std::vector<Listener> listeners_;  // GTK thread only
  // Event dispatches not yet handed to the page, the timer that hands them over, and when it last was
  // (GTK thread only; see deliver).
  std::string pending_events_;
  guint events_flush_ = 0;
  gint64 last_events_flush_ = 0;
  static constexpr std::chrono::microseconds kEventFrame{16'667};
  static constexpr std::size_t kEventBacklog = 1 << 20;
  // Until when a microphone request is granted (GTK thread only): set by the user's own input, and
  // kept while the voice model that the user asked for downloads, so "download and start" works.
  std::chrono::steady_clock::time_point mic_armed_until_{};
  std::chrono::steady_clock::time_point pressed_at_{};  // the last real key or button press
  static constexpr std::chrono::seconds kMicArm{5};
  std::uint64_t next_listener_ = 1;
  int exit_code_ = 0;
  std::filesystem::path restart_program_;
  bool quitting_ = false;
  // Closing while an answer is written (GTK thread only): the page says when an answer runs; a close
  // then asks the page to warn first. The page has kCloseAnswer to show its warning, else the window
  // closes anyway; a second close while the warning shows closes at once.
  bool close_warns_ = false;
  bool close_asked_ = false;
  guint close_timer_ = 0;
  static constexpr guint kCloseAnswerMs = 3000;
  std::shared_ptr<TestHooks> test_ = new_test_hooks();
};

}  // namespace sw::shell
