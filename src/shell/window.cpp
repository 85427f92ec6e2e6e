// The window "main" and its web view: the event loop, the page's navigation kept on its own origin,
// the context menu, a new document, WebDriver automation, and exit or restart.
#include "shell/gtk_shell_class.h"

#include <cstdio>

#include "app/startup.h"
#include "shell/desktop_font.h"
#include "util/version.h"

namespace sw::shell {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(1);
}


[[noreturn]] void GtkShell::run() {
  queue_.post([self = shared_from_this()] { self->on_ready(); });
  gtk_main();
  if (setup_.on_run_event) setup_.on_run_event(*this, RunEvent::Exit);
  sql_.reset();
  if (!restart_program_.empty()) restart_into(restart_program_, opts_.argv);
  // Not std::exit: static destructors would join task pools whose work may never drain.
  end_process(exit_code_);
}

void GtkShell::quit() {
  if (quitting_) return;
  quitting_ = true;
  if (setup_.on_run_event) setup_.on_run_event(*this, RunEvent::ExitRequested);
  gtk_main_quit();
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
  register_schemes(web_ctx_);
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(&GtkShell::automation_started), this);
  }

  auto* ucm = webkit_user_content_manager_new();
  add_message_handler(ucm);
  add_dictation_press(ucm);
  test_paint_probe(ucm);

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
  // The page's text is in sans-serif, and sans-serif is the desktop's UI font: the family GTK draws its own
  // widgets in. (CSS system-ui would say the same, but WebKitGTK looks it up through fontconfig's list for
  // it and then, where none of that list is installed, looks up the next family again: twice for every
  // size and weight a screen draws, about 14 ms before the boot screen's first frame.)
  gchar* gtk_font = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &gtk_font, nullptr);
  if (auto family = desktop_font_family(gtk_font ? gtk_font : ""); !family.empty())
    webkit_settings_set_sans_serif_font_family(settings, family.c_str());
  g_free(gtk_font);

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
  connect_user_input(view_);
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

void GtkShell::load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer self) {
  // A new document reissues callback ids from 1: listeners of the old one must not receive events.
  // Nor does a close warn for an answer of the old document.
  if (e == WEBKIT_LOAD_STARTED) {
    auto* s = static_cast<GtkShell*>(self);
    s->listeners_.clear();
    s->pending_events_.clear();
    s->close_warns_ = false;
  }
  // Uploads of the old document are dropped, and its late messages name none of the new one's: once
  // as the load starts, and again when the new document replaces the old (which may upload meanwhile).
  if (e == WEBKIT_LOAD_STARTED || e == WEBKIT_LOAD_COMMITTED) {
    auto* s = static_cast<GtkShell*>(self);
    s->uploads_.new_page(++s->page_);
  }
  // The start status was for the first document only (it has run by now): a reload asks afresh.
  if (e == WEBKIT_LOAD_COMMITTED) {
    auto* s = static_cast<GtkShell*>(self);
    s->first_document_committed_ = true;
    if (s->start_script_) {
      webkit_user_content_manager_remove_script(webkit_web_view_get_user_content_manager(s->view_), s->start_script_);
      webkit_user_script_unref(s->start_script_);
      s->start_script_ = nullptr;
    }
  }
}

void GtkShell::add_start_status(const std::string& status) {
  // Too late once the first document exists, or when a status was offered already.
  if (!view_ || first_document_committed_ || start_script_) return;
  // JSON is a JavaScript expression; the page takes the value (and removes it) as its script starts.
  const std::string text = "window.__STILLWEND_START__={\"status\":" + status + "};";
  start_script_ = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), start_script_);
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

Result<std::shared_ptr<AppHandle>> build_app(AppContext context, ShellSetup setup, ShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("The window system cannot be reached (no display).");
  g_set_prgname(context.executable_name.c_str());
  g_set_application_name(context.product_name.c_str());
  return std::shared_ptr<AppHandle>(std::make_shared<GtkShell>(std::move(context), std::move(setup), std::move(options)));
}

void run_app(const std::shared_ptr<AppHandle>& app) { static_cast<GtkShell&>(*app).run(); }

}  // namespace sw::shell
