// A start-up measuring aid shared by test builds of the shell and the start-up benchmark's bare
// reference window: a user script that tells, through the script message handler kPaintProbeHandler,
// when the page first showed text ("content") and when an element matching a selector first showed
// ("screen"), and when the document was begun ("document") and parsed ("parsed"). Each drawn mark is
// sent from a task queued by the requestAnimationFrame callback of the first frame that holds it, so
// it arrives once that frame's rendering update has run. The receiver prints "paint-probe MARK MS" on
// standard error, MS being the wall clock in milliseconds at receipt.
#pragma once
#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace sw::shell {

inline constexpr const char* kPaintProbeHandler = "stillwendPaintProbe";

// The script for `selector`; nullopt when the selector holds a character outside the plain set a CSS
// selector of ids, classes and attributes needs (it is written into the script as a string).
inline std::optional<std::string> paint_probe_script(std::string_view selector) {
  for (char c : selector) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view(" #.-_[]=:>*").find(c) != std::string_view::npos;
    if (c == '"') plain = true;  // written escaped below
    if (!plain) return std::nullopt;
  }
  std::string quoted;
  for (char c : selector) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return std::string(R"((() => {
  const selector = ")") + quoted + R"(";
  const sent = new Set();
  const post = (mark) => {
    if (sent.has(mark)) return;
    sent.add(mark);
    requestAnimationFrame(() => setTimeout(() => window.webkit.messageHandlers.)" + kPaintProbeHandler + R"(.postMessage(mark), 0));
  };
  const check = () => {
    const body = document.body;
    if (!body) return;
    if (!sent.has('content') && body.innerText.trim() !== '') post('content');
    if (!sent.has('screen') && document.querySelector(selector)) post('screen');
    if (sent.size === 2) observer.disconnect();
  };
  // Where the time before them goes: the document begun (this script runs) and parsed with its
  // deferred and module scripts run (DOMContentLoaded), sent at once.
  const now = (mark) => window.webkit.messageHandlers.)" + kPaintProbeHandler + R"(.postMessage(mark);
  now('document');
  document.addEventListener('DOMContentLoaded', () => now('parsed'), { once: true });
  const observer = new MutationObserver(check);
  observer.observe(document, { childList: true, subtree: true, characterData: true });
  check();
})();
)";
}

// Adds the script and its handler to `ucm` (the receiver prints each mark as it arrives).
inline bool add_paint_probe(WebKitUserContentManager* ucm, std::string_view selector) {
  auto text = paint_probe_script(selector);
  if (!text) return false;
  auto* script = webkit_user_script_new(text->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, (std::string("script-message-received::") + kPaintProbeHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     const double ms = static_cast<double>(g_get_real_time()) / 1000.0;
                     char* mark = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                     std::fprintf(stderr, "paint-probe %s %.1f\n", mark ? mark : "?", ms);
                     std::fflush(stderr);
                     g_free(mark);
                   }), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, kPaintProbeHandler);
  return true;
}

}  // namespace sw::shell
