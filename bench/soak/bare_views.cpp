// The peer of `soak_heap views`: WebKitGTK alone, with the shell's process model (a web
// context and settings of its own; the views of a window share the web process of the
// window's first view, which stays), makes a web view in the window, loads a page and
// destroys the view, n times, and prints what the heap kept per view after a warm-up.
//   soak_bare_views <n>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

#include "testing/heap.h"

namespace {

int loads = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) ++loads;
}

// Runs the loop for `seconds`, or until `done`.
template <typename Done>
bool pump(double seconds, Done done) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  while (!done() && g_get_monotonic_time() < end) g_main_context_iteration(nullptr, TRUE);
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int warm_up = n / 10;
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_widget_show_all(window);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSettings* settings = webkit_settings_new();
  GtkWidget* first = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_signal_connect(first, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), first);
  gtk_widget_show(first);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(first), "<!doctype html><body>first</body>",
                            "http://localhost/");
  if (!pump(60, [] { return loads > 0; })) {
    std::fprintf(stderr, "the first view did not load\n");
    return 1;
  }
  std::size_t base = 0;
  for (int i = 0; i < n; ++i) {
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings", settings, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
    gtk_widget_show(view);
    const int before = loads;
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><body>a page</body>",
                              "http://localhost/");
    if (!pump(60, [&] { return loads > before; })) {
      std::fprintf(stderr, "view %d did not load\n", i);
      return 1;
    }
    gtk_widget_destroy(view);
    pump(0.05, [] { return false; });
    if (i + 1 == warm_up) base = testing_support::heap_in_use();
  }
  pump(1, [] { return false; });
  g_source_remove(tick);
  const double kept =
      static_cast<double>(testing_support::heap_in_use()) - static_cast<double>(base);
  std::printf("views (WebKitGTK alone): %.1f bytes kept per view over the last %d\n",
              kept / (n - warm_up), n - warm_up);
  return 0;
}
