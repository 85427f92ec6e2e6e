// The message channel: the page's command messages read and routed on the message thread (the shell's
// own commands to the GTK thread, application commands to the command thread), each answer delivered
// into the page by its request id (`settle`), and events to the page's listeners.
#include "shell/gtk_shell_class.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <optional>

#include "shell/bridge_script.h"
#include "shell/message.h"
#include "util/secure.h"

namespace sw::shell {

std::string new_bridge_key() { return random_hex(16); }  // 128 random bits

// The bridge script of the top frame (it sends each command message with this process's key), the
// relay in a script world of the top frame's own, and the handler, registered in that world only: no
// frame's page scripts can post to it, so every message comes from the top document, with its origin.
void GtkShell::add_message_handler(WebKitUserContentManager* ucm) {
  const std::string world(kChannelWorld);
  auto* bridge = webkit_user_script_new(bridge_script(bridge_key_, test_bytes_as_lists()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  auto* relay = webkit_user_script_new_for_world(relay_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  for (auto* script : {relay, bridge}) {
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(ucm, "script-message-received::stillwend", G_CALLBACK(&GtkShell::message_cb), this);
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, std::string(kMessageHandler).c_str(), world.c_str());
}

void GtkShell::message_cb(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  static_cast<GtkShell*>(self)->on_message(webkit_javascript_result_get_js_value(r));
}

// The id a command message starts with ("<id>\n<message>"): the bridge's document token and a count.
// Anything else is no request of the bridge, and gets no answer.
namespace {

std::optional<std::string_view> request_id(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos || end == 0 || end > 64) return std::nullopt;
  const auto id = text.substr(0, end);
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.')) return std::nullopt;
  return id;
}

}  // namespace

void GtkShell::on_message(JSCValue* value) {
  // Only the message's text is taken, while WebKit's value lives (during this signal); the answer is
  // delivered into the page by id, as events are, so the shell never makes or holds a JavaScript
  // value of its own. (Replies made as values, in WebKit's lent context or in one of the shell's own,
  // crashed JavaScriptCore when the context or the value was let go later.)
  if (!jsc_value_is_string(value)) return;
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
  if (!text) return;
  // "<origin>\n<id>\n<message>": the origin the relay read of its own document, the top frame's.
  const std::string_view whole(text.get());
  const auto origin_end = whole.find('\n');
  if (origin_end == std::string_view::npos) return;
  const bool local = whole.substr(0, origin_end) == kOrigin;
  const auto id = request_id(whole.substr(origin_end + 1));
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
  const std::size_t body = origin_end + 1 + id->size() + 1;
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
    FloatArgs floats;
    if (auto s = resolve_uploads(message->args, floats, self->uploads_, page, UploadStore::Clock::now()); !s)
      return responder.reject(s.error());
    if (auto refusal = command_refusal(message->cmd, kMainWindow, local); !refusal.empty()) return responder.reject(refusal);
    self->route(Invocation{std::move(message->cmd), std::move(message->args), std::move(responder), std::move(floats)});
  });
}

void GtkShell::answer(std::uint64_t page, const std::string& request, const std::string& envelope) {
  // An answer for a document that has since been replaced has no one to settle.
  if (!view_ || page != page_.load()) return;
  // Events sent before this answer reach the page before it, as they were sent.
  flush_events();
  std::string script = "window.__STILLWEND__&&window.__STILLWEND__.settle(\"" + request + "\"," + dump(Json(envelope)) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::route(Invocation inv) {
  // The shell's own commands (plugins, the close warning, the test commands) use the shell's state and
  // WebKit, which are the GTK thread's.
  const std::string& cmd = inv.command;
  if (cmd.starts_with("plugin:") || is_close_warning_command(cmd) || is_test_command(cmd)) {
    queue_.post([self = shared_from_this(), inv = std::move(inv)]() mutable { self->shell_command(std::move(inv)); });
    return;
  }
  if (test_hold_answer(inv)) return;
  keep_mic_armed(inv);
  // Application commands go straight to the command thread, in the order they came: one after
  // another, so a body that blocks (keyring, disk) holds neither the window nor the reading of the
  // next message; asynchronous bodies are spawned onto the runtime from there.
  commands_.post([self = shared_from_this(), inv = std::move(inv)]() mutable {
    dispatch(std::move(inv), self, self->setup_.states);
  });
}

void GtkShell::shell_command(Invocation inv) {
  const Json& args = std::get<Json>(inv.body);
  const std::string& cmd = inv.command;
  if (cmd.starts_with("plugin:sql|")) return sql_->handle(std::string_view(cmd).substr(11), args, std::move(inv.responder));
  if (cmd.starts_with("plugin:event|")) return plugin_event(std::string_view(cmd).substr(13), args, inv.responder);
  if (cmd == "plugin:app|version") return inv.responder.resolve(ctx_.version);
  if (cmd == "plugin:app|name") return inv.responder.resolve(ctx_.product_name);
  if (cmd == "plugin:app|identifier") return inv.responder.resolve(ctx_.identifier);
  if (cmd.starts_with("plugin:")) return inv.responder.reject("The shell command " + cmd + " is not available in this shell.");
  if (close_warning_command(cmd, args, inv.responder)) return;
  if (test_command(inv)) return;
  inv.responder.reject("Command " + cmd + " not found");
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
    pending_events_ += "window.__STILLWEND__&&window.__STILLWEND__.dispatch(" + std::to_string(l.handler) +
                       ",{\"event\":" + dump(Json(event)) + ",\"id\":" + std::to_string(l.id) +
                       ",\"payload\":" + payload + "});";
  }
  if (pending_events_.empty() || events_flush_ != 0) return;
  // Events go to the page at most once a frame, those of a frame in one script: a streamed answer's
  // pieces (several a frame) then cost the page one evaluation and one render, not one each. An event
  // after a quiet frame goes at once; a large backlog goes at once too.
  const gint64 due = last_events_flush_ + kEventFrame.count();
  const gint64 now = g_get_monotonic_time();
  if (now >= due || pending_events_.size() > kEventBacklog) return flush_events();
  events_flush_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((due - now + 999) / 1000),
      +[](gpointer p) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<GtkShell>*>(p)->lock()) {
          self->events_flush_ = 0;
          self->flush_events();
        }
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<GtkShell>(weak_from_this()), +[](gpointer p) { delete static_cast<std::weak_ptr<GtkShell>*>(p); });
}

void GtkShell::flush_events() {
  if (events_flush_ != 0) {
    g_source_remove(events_flush_);
    events_flush_ = 0;
  }
  if (pending_events_.empty()) return;
  std::string script = std::move(pending_events_);
  pending_events_.clear();
  last_events_flush_ = g_get_monotonic_time();
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace sw::shell
