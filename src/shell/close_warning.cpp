// Closing while an answer is written: the page is asked to warn first, and has a while to do so.
#include "shell/gtk_shell_class.h"

namespace sw::shell {

void GtkShell::close_now() {
  if (close_timer_) g_source_remove(close_timer_);
  close_timer_ = 0;
  window_open_ = false;
  quit();
}

bool GtkShell::is_close_warning_command(std::string_view cmd) {
  return cmd == "set_close_warning" || cmd == "answer_close_request";
}

// Whether closing the window should warn first (an answer is being written), and the page's answer
// to a close it was asked about. False: not a command of the close warning.
bool GtkShell::close_warning_command(const std::string& cmd, const Json& args, const Responder& r) {
  if (cmd == "set_close_warning") {
    if (!args.is_object() || !args.contains("active") || !args["active"].is_boolean())
      r.reject("The command set_close_warning needs the boolean argument `active`.");
    else {
      close_warns_ = args["active"].get<bool>();
      r.resolve(nullptr);
    }
    return true;
  }
  if (cmd == "answer_close_request") {
    if (!args.is_object() || !args.contains("answer") || !args["answer"].is_string())
      r.reject("The command answer_close_request needs the text argument `answer`.");
    else
      close_request_answer(args["answer"].get<std::string>(), r);
    return true;
  }
  return false;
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

}  // namespace sw::shell
