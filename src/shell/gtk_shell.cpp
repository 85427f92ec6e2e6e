#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <openssl/crypto.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "app/commands.h"
#include "app/startup.h"
#include "app/update.h"
#include "privacy/privacy_controls.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/capability.h"
#include "shell/message.h"
#include "shell/paint_probe.h"
#include "shell/serial_worker.h"
#include "shell/sql_plugin.h"
#include "shell/upload.h"

extern char** environ;

namespace sw::shell {
namespace {

constexpr const char* kScheme = "stillwend";
constexpr std::string_view kOrigin = "stillwend://localhost";

bool on_origin(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) && (u.size() == kOrigin.size() || u[kOrigin.size()] == '/');
}

// The script world of the dictation press and its script: a click marked as the user's on the
// dictation control (data-dictation-control) tells the shell. Page scripts run in another world and
// can neither post this message nor change what this script calls.
constexpr const char* kInputWorld = "stillwend-input";
constexpr const char* kDictationPressScript = R"js((() => {
  window.addEventListener('click', (e) => {
    if (!e.isTrusted || !(e.target instanceof Element)) return;
    const control = e.target.closest('[data-dictation-control]');
    if (!control || control.disabled) return;
    window.webkit.messageHandlers.stillwendDictationPress.postMessage(1);
  }, true);
})();)js";

// A fresh random key for the bridge script of this process (128 bits, hex).
std::string new_bridge_key() {
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(rd()));
    key += part;
  }
  return key;
}

std::string dump(const Json& v) { return v.dump(-1, ' ', true, Json::error_handler_t::replace); }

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

  // ---- loop ----
  [[noreturn]] void run() {
    queue_.post([self = shared_from_this()] { self->on_ready(); });
    gtk_main();
    if (setup_.on_run_event) setup_.on_run_event(*this, RunEvent::Exit);
    sql_.reset();
    if (!restart_program_.empty()) restart_into(restart_program_, opts_.argv);
    // Not std::exit: static destructors would join task pools whose work may never drain.
    end_process(exit_code_);
  }

 private:
  void on_ready();
  void create_window();
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    if (setup_.on_run_event) setup_.on_run_event(*this, RunEvent::ExitRequested);
    gtk_main_quit();
  }
  void deliver(const std::string& event, const std::string& payload);
  void file_dialog(bool save, FileDialogOptions o, DialogDone done);
  void on_message(JSCValue* value);
  void answer(std::uint64_t page, const std::string& request, const std::string& envelope);
  void route(Invocation inv);
  void plugin_event(std::string_view cmd, const Json& args, const Responder& r);

  static void serve(WebKitURISchemeRequest* req, gpointer self);
  static void serve_upload(WebKitURISchemeRequest* req, gpointer self);
  void read_upload(WebKitURISchemeRequest* req, std::uint64_t slot);
  static void upload_answer(WebKitURISchemeRequest* req, int status, const Json& body);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer);
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean permission(WebKitWebView* v, WebKitPermissionRequest* req, gpointer self);
  static gboolean user_input(GtkWidget*, GdkEvent* e, gpointer self);
  static void dictation_press(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self);
  static void message_cb(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);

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
  std::unique_ptr<SqlPlugin> sql_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_ctx_ = nullptr;
  std::atomic<bool> window_open_{false};
  std::vector<Listener> listeners_;  // GTK thread only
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
  void close_now() {
    if (close_timer_) g_source_remove(close_timer_);
    close_timer_ = 0;
    window_open_ = false;
    quit();
  }
  void close_request_answer(std::string_view answer, const Responder& r);
#ifdef STILLWEND_TEST_HOOKS
  // Answers queued by the test harness for the next file dialogs, and the last dialog asked for.
  std::mutex test_dialog_mu_;
  std::deque<std::optional<std::filesystem::path>> test_dialog_answers_;
  Json test_last_dialog_ = nullptr;
  std::map<std::string, std::pair<unsigned, unsigned>> test_held_;  // command -> (calls left, ms); GTK thread only
#endif
};

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(1);
}

void GtkShell::on_ready() {
  if (setup_.on_run_event) setup_.on_run_event(*this, RunEvent::Ready);
  auto dir = app_data_dir();
  if (!dir) fatal(dir.error());
  sql_ = std::make_unique<SqlPlugin>(*dir, setup_.databases);
  create_window();
  for (const auto& url : ctx_.preload)
    sql_->handle("load", Json{{"db", url}}, Responder([url](bool ok, Json v) {
                   if (!ok) std::fprintf(stderr, "opening %s failed: %s\n", url.c_str(), v.get<std::string>().c_str());
                 }));
  if (setup_.setup) {
    if (auto s = setup_.setup(shared_from_this()); !s) fatal(s.error());
  }
}

void GtkShell::create_window() {
  auto dir = *app_data_dir();
  auto data = (dir / "webview").string(), cache = (dir / "webview-cache").string();
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr);
  web_ctx_ = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  webkit_web_context_register_uri_scheme(web_ctx_, kScheme, &GtkShell::serve, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(web_ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The command channel's own scheme, for byte arguments sent as bodies (the page's policy lets it
  // connect there and nowhere else).
  const std::string upload_scheme(kUploadScheme);
  webkit_web_context_register_uri_scheme(web_ctx_, upload_scheme.c_str(), &GtkShell::serve_upload, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, upload_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, upload_scheme.c_str());
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(&GtkShell::automation_started), this);
  }

  auto* ucm = webkit_user_content_manager_new();
  bool byte_lists = false;
#ifdef STILLWEND_TEST_HOOKS
  // Test builds, for reference measurements only: byte arguments written into the messages as lists.
  byte_lists = g_getenv("STILLWEND_TEST_HOOKS") && g_getenv("STILLWEND_BYTES_AS_LISTS");
  // Test builds, for the start-up benchmark: the page's first text and first element matching the
  // selector reported on standard error as they are drawn.
  if (const char* probe = g_getenv("STILLWEND_TEST_PAINT_PROBE"); probe && g_getenv("STILLWEND_TEST_HOOKS"))
    if (!add_paint_probe(ucm, probe)) std::fprintf(stderr, "STILLWEND_TEST_PAINT_PROBE: not a plain selector\n");
#endif
  auto* script = webkit_user_script_new(bridge_script(bridge_key_, byte_lists).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-received::stillwend", G_CALLBACK(&GtkShell::message_cb), this);
  // The dictation control's own activation, seen from a script world of its own that the page's
  // scripts cannot reach: only a click the engine marks as the user's (isTrusted) on the control
  // arms the microphone, not any key press or click in the window.
  auto* press = webkit_user_script_new_for_world(kDictationPressScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kInputWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, press);
  webkit_user_script_unref(press);
  g_signal_connect(ucm, "script-message-received::stillwendDictationPress", G_CALLBACK(&GtkShell::dictation_press), this);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "stillwendDictationPress", kInputWorld);
  webkit_user_content_manager_register_script_message_handler(ucm, std::string(kMessageHandler).c_str());

  auto* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Script reads the clipboard only as the engine allows it on a user's own paste, never by itself.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  if (g_getenv("STILLWEND_CONSOLE_TO_STDOUT")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_, "user-content-manager", ucm,
                                       "settings", settings, "is-controlled-by-automation",
                                       opts_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  // Our own reference: the view outlives the window's destruction until the process ends, so replies and
  // events queued during the exit never touch a freed object.
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&GtkShell::context_menu), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&GtkShell::permission), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&GtkShell::user_input), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(&GtkShell::user_input), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkShell::load_changed), this);
  // window.close() or a WebDriver window close: an orderly exit, like closing the window.
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     auto* s = static_cast<GtkShell*>(self);
                     s->window_open_ = false;
                     s->quit();
                   }), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     std::fprintf(stderr, "the page's process ended; reloading\n");
                     webkit_web_view_reload(v);
                   }), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), ctx_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), ctx_.window.width, ctx_.window.height);
  GdkGeometry hints{};
  hints.min_width = ctx_.window.min_width;
  hints.min_height = ctx_.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (ctx_.icon_rgba.size() == AppContext::kIconSize * AppContext::kIconSize * 4) {
    auto* bytes = g_bytes_new(ctx_.icon_rgba.data(), ctx_.icon_rgba.size());
    auto* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, AppContext::kIconSize,
                                           AppContext::kIconSize, AppContext::kIconSize * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::delete_event), this);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  window_open_ = true;
  webkit_web_view_load_uri(view_, (std::string(kOrigin) + "/" + ctx_.window.page).c_str());
}

gboolean GtkShell::delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!s->close_warns_ || s->close_asked_ || s->quitting_) {
    s->close_now();
    return FALSE;
  }
  // An answer is being written: the page warns first (it stores the answer so far either way).
  s->close_asked_ = true;
  s->deliver("close-requested", "null");
  s->close_timer_ = g_timeout_add(kCloseAnswerMs, +[](gpointer p) -> gboolean {
    auto* shell = static_cast<GtkShell*>(p);
    shell->close_timer_ = 0;
    shell->close_now();
    return G_SOURCE_REMOVE;
  }, s);
  return TRUE;
}

// The page's part in a close: "shown" (its warning is up: no timeout), "keep" (the user keeps the
// window: the next close asks again) or "close".
void GtkShell::close_request_answer(std::string_view answer, const Responder& r) {
  if (answer == "close") {
    r.resolve(nullptr);
    return close_now();
  }
  if (answer != "shown" && answer != "keep") return r.reject("The close answer must be \"shown\", \"keep\" or \"close\".");
  if (close_timer_) g_source_remove(close_timer_);
  close_timer_ = 0;
  if (answer == "keep") close_asked_ = false;
  r.resolve(nullptr);
}

void GtkShell::serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const EmbeddedAsset* asset = on_origin(uri) ? find_asset(path.empty() || path == "/" ? "/index.html" : path) : nullptr;
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  static const std::string csp = content_security_policy();
  // The header list replaces the response's own: the type has to be in it too.
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::upload_answer(WebKitURISchemeRequest* req, int status, const Json& body) {
  std::string text = dump(body);
  auto* bytes = g_bytes_new(text.data(), text.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(req, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::serve_upload(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  auto target = upload_request(method ? method : "", uri ? uri : "", origin ? origin : "", s->bridge_key_,
                               webkit_uri_scheme_request_get_web_view(req) == s->view_);
  if (!target) return upload_answer(req, 403, Json{{"error", target.error()}});
  const auto now = UploadStore::Clock::now();
  auto slot = target->id.empty() ? s->uploads_.open(s->page_.load(), target->size, now)
                                 : s->uploads_.resume(target->id, s->page_.load(), now);
  if (!slot) return upload_answer(req, target->id.empty() ? 429 : 404, Json{{"error", slot.error()}});
  s->read_upload(req, *slot);
}

// A byte argument's piece: its body is read here, on the GTK thread, in the request's callback (the body
// stream is WebKit's, over the request's bytes in memory; a piece is at most 1 MiB, so reading it is a
// copy), kept up to the store's limit, and answered with the id the command message names it by.
void GtkShell::read_upload(WebKitURISchemeRequest* req, std::uint64_t slot) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);  // null: an empty body
  std::vector<std::uint8_t> piece(256 * 1024);
  std::string error;
  while (body) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(body, piece.data(), piece.size(), nullptr, &err);
    if (n < 0) {
      error = "The upload could not be read: " + std::string(err && err->message ? err->message : "unknown error") + ".";
      g_clear_error(&err);
      uploads_.abandon(slot);
      break;
    }
    if (n == 0 || !uploads_.append(slot, std::span(piece.data(), static_cast<std::size_t>(n)))) break;
  }
  if (body) g_object_unref(body);
  if (!error.empty()) return upload_answer(req, 500, Json{{"error", std::move(error)}});
  auto id = uploads_.finish(slot, UploadStore::Clock::now());
  if (!id) return upload_answer(req, 409, Json{{"error", std::move(id.error())}});
  upload_answer(req, 200, Json{{"id", std::move(*id)}});
  // Unclaimed, it is dropped after a while even when no other upload comes.
  // The timer holds the shell weakly: a shell gone by then has nothing to expire.
  using Weak = std::weak_ptr<GtkShell>;
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(UploadLimits{}.unclaimed.count()) + 1,
      +[](gpointer p) -> gboolean {
        if (auto shell = static_cast<Weak*>(p)->lock()) shell->uploads_.expire(UploadStore::Clock::now());
        return G_SOURCE_REMOVE;
      },
      new Weak(shared_from_this()), +[](gpointer p) { delete static_cast<Weak*>(p); });
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) {
  if (t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!on_origin(uri)) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean GtkShell::context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
#ifdef NDEBUG
  // Release builds keep only the editing entries (the page already hides the menu outside text).
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_CUT: case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE: case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING: case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        break;
      default: webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
#else
  (void)menu;
  return FALSE;
#endif
}

gboolean GtkShell::permission(WebKitWebView* v, WebKitPermissionRequest* req, gpointer self) {
  // Microphone capture for dictation: audio only, to the app's own page, and only right after the
  // user pressed something in the window (the dictation button starts capture at once); one grant
  // per press. Everything else is denied.
  auto* s = static_cast<GtkShell*>(self);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
    const bool armed = std::chrono::steady_clock::now() < s->mic_armed_until_;
    if (armed && webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media) && on_origin(webkit_web_view_get_uri(v))) {
      s->mic_armed_until_ = {};
      webkit_permission_request_allow(req);
      return TRUE;
    }
  }
  webkit_permission_request_deny(req);
  return TRUE;
}

gboolean GtkShell::user_input(GtkWidget*, GdkEvent* e, gpointer self) {
  // Real input from the window system (a script cannot make one): a dictation press may follow.
  if (e->type == GDK_BUTTON_PRESS || e->type == GDK_KEY_PRESS)
    static_cast<GtkShell*>(self)->pressed_at_ = std::chrono::steady_clock::now();
  return FALSE;
}

void GtkShell::dictation_press(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  // The control was activated by the user's own click, right after real input: arm the microphone briefly.
  auto* s = static_cast<GtkShell*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (now - s->pressed_at_ < kMicArm) s->mic_armed_until_ = now + kMicArm;
}

void GtkShell::load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  // A new document reissues callback ids from 1: listeners of the old one must not receive events.
  // Nor does a close warn for an answer of the old document.
  if (e == WEBKIT_LOAD_STARTED) {
    auto* s = static_cast<GtkShell*>(self);
    s->listeners_.clear();
    s->close_warns_ = false;
  }
  // Uploads of the old document are dropped, and its late messages name none of the new one's: once
  // as the load starts, and again when the new document replaces the old (which may upload meanwhile).
  if (e == WEBKIT_LOAD_STARTED || e == WEBKIT_LOAD_COMMITTED) {
    auto* s = static_cast<GtkShell*>(self);
    s->uploads_.new_page(++s->page_);
  }
}

void GtkShell::automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quillet Zendri Stillwend");
  webkit_application_info_set_version(info, kAppVersionParts.major, kAppVersionParts.minor, kAppVersionParts.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                     return static_cast<GtkShell*>(s)->view_;
                   }),
                   self);
}

void GtkShell::message_cb(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  static_cast<GtkShell*>(self)->on_message(webkit_javascript_result_get_js_value(r));
}

// The id a command message starts with ("<id>\n<message>"): the bridge's document token and a count.
// Anything else is no request of the bridge, and gets no answer.
static std::optional<std::string_view> request_id(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos || end == 0 || end > 64) return std::nullopt;
  const auto id = text.substr(0, end);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) return std::nullopt;
  return id;
}

void GtkShell::on_message(JSCValue* value) {
  // Only the message's text is taken, while WebKit's value lives (during this signal); the answer is
  // delivered into the page by id, as events are, so the shell never makes or holds a JavaScript
  // value of its own. (Replies made as values, in WebKit's lent context or in one of the shell's own,
  // crashed JavaScriptCore when the context or the value was let go later.)
  if (!jsc_value_is_string(value)) return;
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
  if (!text) return;
  const auto id = request_id(text.get());
  if (!id) return;
  const std::uint64_t page = page_.load();
  // The answer goes back on the GTK thread, exactly once, as a JSON envelope.
  Responder responder([self = shared_from_this(), page, request = std::string(*id)](bool ok, Json v) mutable {
    Json envelope = ok ? Json{{"ok", true}, {"value", std::move(v)}}
                       : Json{{"ok", false}, {"error", v.is_string() ? v.get<std::string>() : dump(v)}};
    self->queue_.post([self, page, request = std::move(request), text = dump(envelope)] {
      self->answer(page, request, text);
    });
  });
  const std::size_t body = id->size() + 1;
  const bool local = on_origin(webkit_web_view_get_uri(view_));
  // The text is read (with its bounds) on the message thread, so a large message never holds the window.
  messages_.post([self = shared_from_this(), text = std::move(text), body, local, page, responder = std::move(responder)]() mutable {
    auto message = read_command_message(std::string_view(text.get()).substr(body));
    text.reset();
    if (!message) return responder.reject(message.error());
    // The key is known to the bridge script of the top frame only: other frames have no say.
    // Compared in constant time, as for uploads: the time taken tells nothing of the key.
    if (message->key.size() != self->bridge_key_.size() ||
        CRYPTO_memcmp(message->key.data(), self->bridge_key_.data(), self->bridge_key_.size()) != 0)
      return responder.reject("Commands are accepted only from the application's own page.");
    if (auto s = resolve_uploads(message->args, self->uploads_, page, UploadStore::Clock::now()); !s)
      return responder.reject(s.error());
    if (auto refusal = command_refusal(message->cmd, kMainWindow, local); !refusal.empty()) return responder.reject(refusal);
    self->queue_.post([self, inv = Invocation{std::move(message->cmd), std::move(message->args), std::move(responder)}]() mutable {
      self->route(std::move(inv));
    });
  });
}

void GtkShell::answer(std::uint64_t page, const std::string& request, const std::string& envelope) {
  // An answer for a document that has since been replaced has no one to settle.
  if (!view_ || page != page_.load()) return;
  std::string script = "window.__STILLWEND__&&window.__STILLWEND__.settle(\"" + request + "\"," + dump(Json(envelope)) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::route(Invocation inv) {
  const Json& args = std::get<Json>(inv.body);
  const std::string& cmd = inv.command;
  if (cmd.starts_with("plugin:sql|")) return sql_->handle(std::string_view(cmd).substr(11), args, std::move(inv.responder));
  if (cmd.starts_with("plugin:event|")) return plugin_event(std::string_view(cmd).substr(13), args, inv.responder);
  if (cmd == "plugin:app|version") return inv.responder.resolve(ctx_.version);
  if (cmd == "plugin:app|name") return inv.responder.resolve(ctx_.product_name);
  if (cmd == "plugin:app|identifier") return inv.responder.resolve(ctx_.identifier);
  if (cmd.starts_with("plugin:")) return inv.responder.reject("The shell command " + cmd + " is not available in this shell.");
  // Whether closing the window should warn first (an answer is being written), and the page's answer
  // to a close it was asked about.
  if (cmd == "set_close_warning") {
    if (!args.is_object() || !args.contains("active") || !args["active"].is_boolean())
      return inv.responder.reject("The command set_close_warning needs the boolean argument `active`.");
    close_warns_ = args["active"].get<bool>();
    return inv.responder.resolve(nullptr);
  }
  if (cmd == "answer_close_request") {
    if (!args.is_object() || !args.contains("answer") || !args["answer"].is_string())
      return inv.responder.reject("The command answer_close_request needs the text argument `answer`.");
    return close_request_answer(args["answer"].get<std::string>(), inv.responder);
  }
#ifdef STILLWEND_TEST_HOOKS
  // Test builds only, and only when the test harness asks for it: emits an event from another thread.
  if (cmd == "__test_emit" && g_getenv("STILLWEND_TEST_HOOKS")) {
    if (!args.contains("event") || !args["event"].is_string()) return inv.responder.reject("event missing.");
    Json payload = args.value("payload", Json(nullptr));
    if (args.value("brokenUtf8", false)) payload = Json(std::string("piece\xE2\x82"));  // a split character
    std::thread([self = shared_from_this(), ev = args["event"].get<std::string>(), payload = std::move(payload),
                 r = std::move(inv.responder)] {
      self->emit(ev, payload);
      r.resolve(nullptr);
    }).detach();
    return;
  }
  // Closes the window as its close button does (the delete event).
  if (cmd == "__test_close_window" && g_getenv("STILLWEND_TEST_HOOKS")) {
    inv.responder.resolve(nullptr);
    if (window_) gtk_window_close(GTK_WINDOW(window_));
    return;
  }
  // Queues the answer of the next save or open dialog (null: cancelled); the dialog is then not shown.
  if (cmd == "__test_answer_dialog" && g_getenv("STILLWEND_TEST_HOOKS")) {
    if (!args.is_object() || !args.contains("path") || !(args["path"].is_string() || args["path"].is_null()))
      return inv.responder.reject("path missing.");
    std::optional<std::filesystem::path> answer;
    if (args["path"].is_string()) answer = args["path"].get<std::string>();
    {
      std::lock_guard l(test_dialog_mu_);
      test_dialog_answers_.push_back(std::move(answer));
    }
    return inv.responder.resolve(nullptr);
  }
  // The options of the last file dialog asked for ({kind, title, filters, folder, fileName}), or null.
  if (cmd == "__test_last_dialog" && g_getenv("STILLWEND_TEST_HOOKS")) {
    Json last;
    {
      std::lock_guard l(test_dialog_mu_);
      last = test_last_dialog_;
    }
    return inv.responder.resolve(std::move(last));
  }
#endif
#ifdef STILLWEND_TEST_HOOKS
  // A slow engine: the answers of the next `count` calls of `command` are held back `ms` after the
  // command ends, each on a thread of its own.
  if (cmd == "__test_hold_answers" && g_getenv("STILLWEND_TEST_HOOKS")) {
    if (!args.is_object() || !args.contains("command") || !args["command"].is_string() ||
        !args.contains("ms") || !args["ms"].is_number_unsigned() || !args.contains("count") || !args["count"].is_number_unsigned())
      return inv.responder.reject("command, ms or count missing.");
    test_held_[args["command"].get<std::string>()] = {args["count"].get<unsigned>(), args["ms"].get<unsigned>()};
    return inv.responder.resolve(nullptr);
  }
  if (auto held = test_held_.find(cmd); held != test_held_.end() && held->second.first > 0) {
    --held->second.first;
    inv.responder = Responder([ms = held->second.second, r = std::move(inv.responder)](bool ok, Json v) mutable {
      std::thread([ms, ok, r = std::move(r), v = std::move(v)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (ok) r.resolve(std::move(v));
        else r.reject(v.is_string() ? v.get<std::string>() : dump(v));
      }).detach();
    });
  }
#endif
  // The voice model download that a press started keeps the microphone armed until it ends.
  if (cmd == "download_voice_model" && std::chrono::steady_clock::now() < mic_armed_until_) {
    mic_armed_until_ = std::chrono::steady_clock::time_point::max();
    inv.responder = Responder([self = shared_from_this(), r = std::move(inv.responder)](bool ok, Json v) mutable {
      self->queue_.post([self] { self->mic_armed_until_ = std::chrono::steady_clock::now() + kMicArm; });
      if (ok) r.resolve(std::move(v));
      else r.reject(v.is_string() ? v.get<std::string>() : dump(v));
    });
  }
  // Application commands: one after another on the command thread, so a body that blocks (keyring,
  // disk) never holds the GTK thread; asynchronous bodies are spawned onto the runtime from there.
  commands_.post([self = shared_from_this(), inv = std::move(inv)]() mutable {
    dispatch(std::move(inv), self, self->setup_.states);
  });
}

void GtkShell::plugin_event(std::string_view cmd, const Json& args, const Responder& r) {
  auto event = args.is_object() && args.contains("event") && args["event"].is_string() ? args["event"].get<std::string>() : "";
  if (event.empty()) return r.reject("The event command needs the text argument `event`.");
  if (cmd == "listen") {
    if (!args.contains("handler") || !args["handler"].is_number_integer())
      return r.reject("The event command needs the numeric argument `handler`.");
    auto id = next_listener_++;
    listeners_.push_back({event, id, args["handler"].get<std::int64_t>()});
    return r.resolve(id);
  }
  if (cmd == "unlisten") {
    auto id = args.value("eventId", Json(nullptr));
    if (!id.is_number_integer()) return r.reject("The event command needs the numeric argument `eventId`.");
    std::erase_if(listeners_, [&](auto& l) { return l.event == event && l.id == id.get<std::uint64_t>(); });
    return r.resolve(nullptr);
  }
  if (cmd == "emit" || cmd == "emit_to") {
    deliver(event, dump(args.value("payload", Json(nullptr))));
    return r.resolve(nullptr);
  }
  r.reject("Command plugin:event|" + std::string(cmd) + " not found");
}

void GtkShell::deliver(const std::string& event, const std::string& payload) {
  if (!view_) return;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    std::string script = "window.__STILLWEND__&&window.__STILLWEND__.dispatch(" + std::to_string(l.handler) +
                         ",{\"event\":" + dump(Json(event)) + ",\"id\":" + std::to_string(l.id) +
                         ",\"payload\":" + payload + "});";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

void GtkShell::file_dialog(bool save, FileDialogOptions o, DialogDone done) {
#ifdef STILLWEND_TEST_HOOKS
  if (g_getenv("STILLWEND_TEST_HOOKS")) {
    auto folder = o.directory ? o.directory : user_dir(UserDir::Downloads);
    if (!folder) folder = user_dir(UserDir::Documents);
    Json filters = Json::array();
    for (const auto& [name, exts] : o.filters) filters.push_back(Json{{"name", name}, {"extensions", exts}});
    Json seen{{"kind", save ? "save" : "open"},
              {"title", o.title},
              {"filters", std::move(filters)},
              {"folder", folder ? Json(folder->string()) : Json(nullptr)},
              {"fileName", o.file_name.empty() ? Json(nullptr) : Json(o.file_name)}};
    std::optional<std::optional<std::filesystem::path>> answer;
    {
      std::lock_guard l(test_dialog_mu_);
      test_last_dialog_ = std::move(seen);
      if (!test_dialog_answers_.empty()) {
        answer = std::move(test_dialog_answers_.front());
        test_dialog_answers_.pop_front();
      }
    }
    if (answer) return done(std::move(*answer));
  }
#endif
  queue_.post([self = shared_from_this(), save, o = std::move(o), done = std::move(done)]() mutable {
    auto* chooser = gtk_file_chooser_native_new(o.title.c_str(), GTK_WINDOW(self->window_),
                                                save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                save ? "_Save" : "_Open", "_Cancel");
    auto* fc = GTK_FILE_CHOOSER(chooser);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    auto folder = o.directory ? o.directory : self->user_dir(UserDir::Downloads);
    if (!folder) folder = self->user_dir(UserDir::Documents);
    if (folder) gtk_file_chooser_set_current_folder(fc, folder->c_str());
    if (save && !o.file_name.empty()) gtk_file_chooser_set_current_name(fc, o.file_name.c_str());
    for (auto& [name, exts] : o.filters) {
      auto* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      for (auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
      gtk_file_chooser_add_filter(fc, f);
    }
    auto* pending = new DialogDone(std::move(done));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       std::unique_ptr<DialogDone> cb(static_cast<DialogDone*>(p));
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           chosen = f;
                           g_free(f);
                         }
                       }
                       (*cb)(std::move(chosen));
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

Status GtkShell::reveal_in_file_manager(const std::filesystem::path& file) {
  GError* err = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
    char* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    if (uri) {
      const char* uris[] = {uri, nullptr};
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                3000, nullptr, nullptr);
      g_free(uri);
      if (r) {
        g_variant_unref(r);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  } else {
    g_clear_error(&err);
  }
  // No file manager on the bus: open the folder with the desktop's handler (no shell involved).
  std::string folder = file.parent_path().string();
  char prog[] = "xdg-open";
  char* argv[] = {prog, folder.data(), nullptr};
  pid_t pid;
  if (int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
    return fail("The file manager could not be opened: " + std::string(g_strerror(rc)) + ".");
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace

Result<std::shared_ptr<AppHandle>> build_app(AppContext context, ShellSetup setup, ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("The window system cannot be reached (no display).");
  g_set_prgname(context.executable_name.c_str());
  g_set_application_name(context.product_name.c_str());
  return std::shared_ptr<AppHandle>(std::make_shared<GtkShell>(std::move(context), std::move(setup), std::move(options)));
}

void run_app(const std::shared_ptr<AppHandle>& app) { static_cast<GtkShell&>(*app).run(); }

}  // namespace sw::shell
