// The start-up benchmark's reference: a bare GTK window the application's size with one WebKitGTK view
// on a small static page, and the same paint probe the application's test build adds (its marks on
// standard error). Nothing else: no keyring, no database, no bridge, no embedded assets.
//   STILLWEND_TEST_PAINT_PROBE=SELECTOR bare_window
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "shell/paint_probe.h"

namespace {

const char* kPage = R"(<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="color-scheme" content="light dark"><title>Bare window</title>
<style>body { margin: 0; font: 15px/1.5 sans-serif; } main { max-width: 640px; margin: 64px auto; padding: 24px; }</style>
</head><body><main data-screen="boot"><h1>Bare window</h1><p>A small static page, drawn once.</p></main></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* selector = std::getenv("STILLWEND_TEST_PAINT_PROBE");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1160, 780);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (!sw::shell::add_paint_probe(ucm, selector ? selector : "main")) {
    std::fprintf(stderr, "STILLWEND_TEST_PAINT_PROBE: not a plain selector\n");
    return 2;
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_main();
  return 0;
}
