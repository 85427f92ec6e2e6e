// The hidden test-only commands (an event emitted from another thread, the window closed as its close
// button does, file dialogs answered without being shown, answers held back like a slow engine's), the
// byte arguments written as lists and the start-up paint probe. Compiled in only with
// STILLWEND_TEST_HOOKS (test builds), and answering only when the harness sets the variable of that
// name; without it each hook answers false.
#include "shell/gtk_shell_class.h"

#ifdef STILLWEND_TEST_HOOKS
#include "shell/paint_probe.h"
#endif

#include <map>
#include <optional>
#include <thread>

namespace sw::shell {

#ifdef STILLWEND_TEST_HOOKS

struct TestHooks {
  // Answers queued by the test harness for the next file dialogs, and the last dialog asked for.
  std::mutex dialog_mu;
  std::deque<std::optional<std::filesystem::path>> dialog_answers;
  Json last_dialog = nullptr;
  std::map<std::string, std::pair<unsigned, unsigned>> held;  // command -> (calls left, ms); message thread only
};

std::shared_ptr<TestHooks> new_test_hooks() { return std::make_shared<TestHooks>(); }

bool GtkShell::test_bytes_as_lists() {
  // For reference measurements only: byte arguments written into the messages as lists.
  return g_getenv("STILLWEND_TEST_HOOKS") && g_getenv("STILLWEND_BYTES_AS_LISTS");
}

void GtkShell::test_paint_probe(WebKitUserContentManager* ucm) {
  // For the start-up benchmark: the page's first text and first element matching the selector reported
  // on standard error as they are drawn.
  const char* probe = g_getenv("STILLWEND_TEST_PAINT_PROBE");
  if (probe && g_getenv("STILLWEND_TEST_HOOKS") && !add_paint_probe(ucm, probe))
    std::fprintf(stderr, "STILLWEND_TEST_PAINT_PROBE: not a plain selector\n");
}

bool GtkShell::is_test_command(std::string_view cmd) const {
  return cmd.starts_with("__test_") && cmd != "__test_hold_answers" && g_getenv("STILLWEND_TEST_HOOKS");
}

bool GtkShell::test_command(Invocation& inv) {
  const Json& args = std::get<Json>(inv.body);
  const std::string& cmd = inv.command;
  // Test builds only, and only when the test harness asks for it: emits an event from another thread.
  if (cmd == "__test_emit" && g_getenv("STILLWEND_TEST_HOOKS")) {
    if (!args.contains("event") || !args["event"].is_string()) {
      inv.responder.reject("event missing.");
      return true;
    }
    Json payload = args.value("payload", Json(nullptr));
    if (args.value("brokenUtf8", false)) payload = Json(std::string("piece\xE2\x82"));  // a split character
    std::thread([self = shared_from_this(), ev = args["event"].get<std::string>(), payload = std::move(payload),
                 r = std::move(inv.responder)] {
      self->emit(ev, payload);
      r.resolve(nullptr);
    }).detach();
    return true;
  }
  // Closes the window as its close button does (the delete event).
  if (cmd == "__test_close_window" && g_getenv("STILLWEND_TEST_HOOKS")) {
    inv.responder.resolve(nullptr);
    if (window_) gtk_window_close(GTK_WINDOW(window_));
    return true;
  }
  // Queues the answer of the next save or open dialog (null: cancelled); the dialog is then not shown.
  if (cmd == "__test_answer_dialog" && g_getenv("STILLWEND_TEST_HOOKS")) {
    if (!args.is_object() || !args.contains("path") || !(args["path"].is_string() || args["path"].is_null())) {
      inv.responder.reject("path missing.");
      return true;
    }
    std::optional<std::filesystem::path> answer;
    if (args["path"].is_string()) answer = args["path"].get<std::string>();
    {
      std::lock_guard l(test_->dialog_mu);
      test_->dialog_answers.push_back(std::move(answer));
    }
    inv.responder.resolve(nullptr);
    return true;
  }
  // The options of the last file dialog asked for ({kind, title, filters, folder, fileName}), or null.
  if (cmd == "__test_last_dialog" && g_getenv("STILLWEND_TEST_HOOKS")) {
    Json last;
    {
      std::lock_guard l(test_->dialog_mu);
      last = test_->last_dialog;
    }
    inv.responder.resolve(std::move(last));
    return true;
  }
  return false;
}

bool GtkShell::test_hold_answer(Invocation& inv) {
  const Json& args = std::get<Json>(inv.body);
  const std::string& cmd = inv.command;
  // A slow engine: the answers of the next `count` calls of `command` are held back `ms` after the
  // command ends, each on a thread of its own. Read where the commands are routed, so that it holds
  // the very next call of `command`.
  if (cmd == "__test_hold_answers" && g_getenv("STILLWEND_TEST_HOOKS")) {
    if (!args.is_object() || !args.contains("command") || !args["command"].is_string() ||
        !args.contains("ms") || !args["ms"].is_number_unsigned() || !args.contains("count") || !args["count"].is_number_unsigned()) {
      inv.responder.reject("command, ms or count missing.");
      return true;
    }
    test_->held[args["command"].get<std::string>()] = {args["count"].get<unsigned>(), args["ms"].get<unsigned>()};
    inv.responder.resolve(nullptr);
    return true;
  }
  if (auto held = test_->held.find(cmd); held != test_->held.end() && held->second.first > 0) {
    --held->second.first;
    inv.responder = Responder([ms = held->second.second, r = std::move(inv.responder)](bool ok, Json v) mutable {
      std::thread([ms, ok, r = std::move(r), v = std::move(v)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (ok) r.resolve(std::move(v));
        else r.reject(v.is_string() ? v.get<std::string>() : dump(v));
      }).detach();
    });
  }
  return false;
}

bool GtkShell::test_dialog(bool save, const FileDialogOptions& o, DialogDone& done) {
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
      std::lock_guard l(test_->dialog_mu);
      test_->last_dialog = std::move(seen);
      if (!test_->dialog_answers.empty()) {
        answer = std::move(test_->dialog_answers.front());
        test_->dialog_answers.pop_front();
      }
    }
    if (answer) {
      done(std::move(*answer));
      return true;
    }
  }
  return false;
}

#else

std::shared_ptr<TestHooks> new_test_hooks() { return nullptr; }
bool GtkShell::test_bytes_as_lists() { return false; }
void GtkShell::test_paint_probe(WebKitUserContentManager*) {}
bool GtkShell::is_test_command(std::string_view) const { return false; }
bool GtkShell::test_command(Invocation&) { return false; }
bool GtkShell::test_hold_answer(Invocation&) { return false; }
bool GtkShell::test_dialog(bool, const FileDialogOptions&, DialogDone&) { return false; }

#endif

}  // namespace sw::shell
