// The microphone, granted to the page only right after the user's own press on the dictation control.
#include "shell/gtk_shell_class.h"

namespace sw::shell {
namespace {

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

}  // namespace

void GtkShell::add_dictation_press(WebKitUserContentManager* ucm) {
  // The dictation control's own activation, seen from a script world of its own that the page's
  // scripts cannot reach: only a click the engine marks as the user's (isTrusted) on the control
  // arms the microphone, not any key press or click in the window.
  auto* press = webkit_user_script_new_for_world(kDictationPressScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kInputWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, press);
  webkit_user_script_unref(press);
  g_signal_connect(ucm, "script-message-received::stillwendDictationPress", G_CALLBACK(&GtkShell::dictation_press), this);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "stillwendDictationPress", kInputWorld);
}

void GtkShell::connect_user_input(WebKitWebView* view) {
  g_signal_connect(view, "permission-request", G_CALLBACK(&GtkShell::permission), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkShell::user_input), this);
  g_signal_connect(view, "key-press-event", G_CALLBACK(&GtkShell::user_input), this);
}

// The voice model download that a press started keeps the microphone armed until it ends.
// Called on the message thread; the arming itself is GTK-thread state, so both of its steps are queued
// there: the first before the command runs, the second (with the answer after it) once it ends.
void GtkShell::keep_mic_armed(Invocation& inv) {
  if (inv.command != "download_voice_model") return;
  auto kept = std::make_shared<bool>(false);  // GTK thread only
  queue_.post([self = shared_from_this(), kept] {
    if (std::chrono::steady_clock::now() >= self->mic_armed_until_) return;
    self->mic_armed_until_ = std::chrono::steady_clock::time_point::max();
    *kept = true;
  });
  inv.responder = Responder([self = shared_from_this(), kept, r = std::move(inv.responder)](bool ok, Json v) mutable {
    self->queue_.post([self, kept] {
      if (*kept) self->mic_armed_until_ = std::chrono::steady_clock::now() + kMicArm;
    });
    if (ok) r.resolve(std::move(v));
    else r.reject(v.is_string() ? v.get<std::string>() : dump(v));
  });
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

}  // namespace sw::shell
