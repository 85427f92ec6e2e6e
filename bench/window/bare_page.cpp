// The window benchmark's reference: a bare GTK window with one WebKitGTK view, the size of the
// application's, on a page that grows the same text as the scripted answer (word k is "w<k>", with the
// same paragraph breaks, lists and code blocks as plain text) at the same rate, kept scrolled to the
// bottom, and times its frames the way the application's run does (requestAnimationFrame intervals from
// the first piece to the last one on screen). No chat code, no Markdown, no bridge.
//   bare_page <tokens> <tokens a second, 0: all at once>
// Prints {"started": true} when the text starts to grow, then one JSON line: {"firstPaintMs", "streamMs",
// "frames", "p50", "p95", "max", "sent"}; firstPaintMs counts from the start of main() to the page's first
// frame.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const auto g_start = std::chrono::steady_clock::now();

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; height: 100%; font: 15px/1.5 sans-serif; }
#log { height: 100%; overflow-y: auto; padding: 16px; box-sizing: border-box; white-space: pre-wrap; }
</style></head><body><div id="log"></div><script>
const post = (v) => window.webkit.messageHandlers.bench.postMessage(JSON.stringify(v));
const endsParagraph = (k) => k % 400 === 399 || k % 100 === 99 || k % 40 === 39;
function piece(k) {
  const w = (k > 0 && endsParagraph(k - 1) ? 'w' : ' w') + k;
  if (k % 400 === 399) return w + '.\n\n```js\nconst a' + k + ' = ' + k + ';\n```\n\n';
  if (k % 100 === 99) return w + '.\n\n- item w' + k + '\n- item two\n\n';
  if (k % 40 === 39) return w + '.\n\n';
  return w;
}
function run(tokens, rate) {
  const log = document.getElementById('log');
  const text = document.createTextNode('');
  log.appendChild(text);
  const frames = [];
  let last = null, sent = 0, done = false;
  const t0 = performance.now();
  post({ started: true });
  // Pieces arrive on their schedule as the core's would; the page shows what has arrived each frame.
  let pending = '';
  const feed = () => {
    const due = rate > 0 ? Math.min(tokens, Math.floor(((performance.now() - t0) * rate) / 1000) + 1) : tokens;
    while (sent < due) pending += piece(sent++);
    if (sent < tokens) setTimeout(feed, rate > 0 ? Math.max(0, ((sent * 1000) / rate) - (performance.now() - t0)) : 0);
  };
  feed();
  const tick = (t) => {
    if (last !== null) frames.push(t - last);
    last = t;
    if (pending) {
      text.appendData(pending);
      pending = '';
      log.scrollTop = log.scrollHeight;
    }
    if (sent >= tokens && !pending && !done) {
      done = true;
      const streamMs = performance.now() - t0;
      const f = [...frames].sort((a, b) => a - b);
      const at = (p) => f[Math.min(f.length - 1, Math.floor(f.length * p))] ?? null;
      post({ streamMs, frames: f.length, p50: at(0.5), p95: at(0.95), max: f.at(-1) ?? null, sent });
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}
requestAnimationFrame(() => requestAnimationFrame(() => post({ painted: true })));
</script></body></html>)";

struct State {
  WebKitWebView* view = nullptr;
  int tokens = 4000, rate = 200;
  double first_paint_ms = -1;
};

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* st = static_cast<State*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  char* json = jsc_value_to_string(v);
  const std::string s = json ? json : "";
  g_free(json);
  if (s.find("\"painted\"") != std::string::npos) {
    st->first_paint_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
    // The run starts after the first paint is over, as the application's does after its screen is up.
    const std::string call = "setTimeout(() => run(" + std::to_string(st->tokens) + ", " + std::to_string(st->rate) + "), 1000)";
    webkit_web_view_evaluate_javascript(st->view, call.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  if (s.find("\"started\"") != std::string::npos) {
    // A line of its own, so that a caller can read the web process's CPU from here on.
    std::printf("{\"started\": true}\n");
    std::fflush(stdout);
    return;
  }
  std::printf("{\"firstPaintMs\": %.1f, %s\n", st->first_paint_ms, s.c_str() + 1);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  State st;
  if (argc > 1) st.tokens = std::max(1, std::atoi(argv[1]));
  if (argc > 2) st.rate = std::max(0, std::atoi(argv[2]));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1160, 780);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(on_message), &st);
  webkit_user_content_manager_register_script_message_handler(ucm, "bench");
  st.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(st.view));
  webkit_web_view_load_html(st.view, kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
