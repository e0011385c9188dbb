// The baseline: plain GTK + WebKitGTK, one window with three web views side by side, each with
// a web process of its own (WebKit's default, and the backend's process model).
// Usage: gtk_startup_bare <exec time, ns since the epoch> <url> <url> <url>
// Prints the milliseconds from the given exec time to the first finished page load.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long long start_ns = 0;

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static bool loaded = false;  // the first page's load was reported
  if (event != WEBKIT_LOAD_FINISHED || loaded) return;
  loaded = true;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::printf("first page loaded after %.1f ms\n", static_cast<double>(now - start_ns) / 1e6);
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <exec-ns> <url> <url> <url>\n", argv[0]);
    return 2;
  }
  start_ns = std::stoll(argv[1]);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_box_set_homogeneous(GTK_BOX(box), TRUE);
  gtk_container_add(GTK_CONTAINER(window), box);
  WebKitSettings* settings = webkit_settings_new();
  for (int i = 2; i < 5; ++i) {
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[i]);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
