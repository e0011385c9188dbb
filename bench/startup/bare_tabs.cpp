// The baseline for the whole application's start-up: plain GTK + WebKitGTK showing the same
// scene as one window of the shell — a 40 px bar view across the top and the tab views stacked
// under it, each loading its URL at once. It runs until it is killed, so that the memory of its
// process tree can be read after the pages have loaded.
// Usage: bare_tabs <bar url> <tab url>...
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <bar url> <tab url>...\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  constexpr int kWidth = 1200, kHeight = 800, kBar = 40;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  GtkWidget* fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(window), fixed);
  for (int i = 1; i < argc; ++i) {
    GtkWidget* view = webkit_web_view_new();
    const bool bar = i == 1;
    gtk_widget_set_size_request(view, kWidth, bar ? kBar : kHeight - kBar);
    gtk_fixed_put(GTK_FIXED(fixed), view, 0, bar ? 0 : kBar);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[i]);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
