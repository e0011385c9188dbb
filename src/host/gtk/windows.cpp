// Native windows: building them, their close, move and resize signals, and the placement
// of their web views.

#include <cmath>
#include <cstdint>

#include "host/gtk/detail/backend_impl.h"
#include "host/gtk/layout.h"

namespace host::gtk {

using support::err;

namespace {
constexpr double kDefaultWidth = 800;
constexpr double kDefaultHeight = 600;
}  // namespace

gboolean GtkBackend::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return FALSE;
  return impl->delegate->on_close_requested(t->label) ? TRUE : FALSE;
}

void GtkBackend::Impl::on_window_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl) return;
  Window* window = impl->find_window(t->label);
  if (!window) return;
  for (const auto& view : std::vector<std::string>(window->views)) impl->forget_view(view);
  impl->windows.erase(t->label);
  if (!impl->tearing_down) impl->delegate->on_window_destroyed(t->label);
}

gboolean GtkBackend::Impl::on_configure_event(GtkWidget* widget, GdkEventConfigure* event,
                                              gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return FALSE;
  Window* window = impl->find_window(t->label);
  if (!window) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  const PhysicalPosition position{event->x * scale, event->y * scale};
  if (window->last_position != position) {
    window->last_position = position;
    impl->delegate->on_window_moved(t->label, position);
  }
  return FALSE;
}

void GtkBackend::Impl::on_window_realize(GtkWidget* widget, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl) return;
  Window* window = impl->find_window(t->label);
  if (!window) return;
  // A hidden title leaves the title bar empty; task bars and window lists read the icon
  // name, which then carries the product name instead of a placeholder.
  if (window->title_hidden && !impl->config.product_name.empty())
    gdk_window_set_icon_name(gtk_widget_get_window(widget), impl->config.product_name.c_str());
  if (window->minimizable) return;
  // X11 has no per-window "cannot be minimised" flag; the window-manager functions hint
  // (ALL with MINIMIZE set means "everything except minimise") is the closest request.
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE));
}

// The content area's size changes when the window is resized and when a menu bar appears
// or goes. Reported from an idle callback: a handler may move web views, which must not
// happen in the middle of a size allocation.
void GtkBackend::Impl::on_content_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return;
  Window* window = impl->find_window(t->label);
  if (!window) return;
  // Until the window is shown its size is the one asked for: GTK allocates a window it
  // realizes early (to measure its menu bar) at a provisional 200x200, which must not
  // reach the views being laid out meanwhile.
  if (!gtk_widget_get_visible(window->window)) return;
  const LogicalSize size{static_cast<double>(allocation->width),
                         static_cast<double>(allocation->height)};
  if (size == window->inner) return;
  window->inner = size;
  if (window->resize_pending) return;
  window->resize_pending = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, on_resize_idle, impl->target(t->label), free_target_notify);
}

gboolean GtkBackend::Impl::on_resize_idle(gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return G_SOURCE_REMOVE;
  Window* window = impl->find_window(t->label);
  if (!window) return G_SOURCE_REMOVE;
  window->resize_pending = false;
  impl->delegate->on_window_resized(t->label, impl->physical_inner(*window));
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::Impl::on_child_position(GtkOverlay* overlay, GtkWidget* child,
                                             GdkRectangle* out, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl) return FALSE;
  Window* window = impl->find_window(t->label);
  if (!window) return FALSE;
  for (const auto& label : window->views) {
    View* view = impl->find_view(label);
    if (!view || GTK_WIDGET(view->view) != child) continue;
    const LogicalSize area{
        static_cast<double>(gtk_widget_get_allocated_width(GTK_WIDGET(overlay))),
        static_cast<double>(gtk_widget_get_allocated_height(GTK_WIDGET(overlay)))};
    const PixelRect placed = place_child(view->rect, view->fill_window, area);
    *out = GdkRectangle{placed.x, placed.y, placed.width, placed.height};
    return TRUE;
  }
  return FALSE;
}

PhysicalSize GtkBackend::Impl::physical_inner(const Window& window) const {
  const int scale = gtk_widget_get_scale_factor(window.window);
  return {static_cast<std::uint32_t>(std::lround(std::max(window.inner.width, 0.0) * scale)),
          static_cast<std::uint32_t>(std::lround(std::max(window.inner.height, 0.0) * scale))};
}

// The height the window adds around its content area (the menu bar, which the window only
// builds once it is realized).
int GtkBackend::Impl::chrome_height(GtkWidget* window) {
  gtk_widget_realize(window);
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(window, &minimum, &natural);
  return std::max(minimum, 0);
}

support::Result<void, std::string> GtkBackend::Impl::create_window(const WindowOptions& options) {
  if (!app) return err(std::string("the event loop is not running"));
  if (windows.contains(options.label)) {
    return err("a window labelled " + options.label + " exists");
  }
  const auto background = parse_colour(options.background_color);
  if (options.background_color && !background) {
    return err("invalid background colour \"" + *options.background_color + "\"");
  }
  const LogicalSize inner = options.inner_size.value_or(LogicalSize{kDefaultWidth, kDefaultHeight});

  GtkWidget* widget = gtk_application_window_new(app);
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  // A hidden title leaves the title bar empty; the window manager draws that bar, so the
  // text is withheld from it altogether.
  gtk_window_set_title(gtk_window, options.title_hidden ? "" : options.title.c_str());
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* base = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(overlay), base);
  gtk_container_add(GTK_CONTAINER(widget), overlay);
  gtk_widget_show(base);
  gtk_widget_show(overlay);

  Window& window = windows[options.label];
  window.label = options.label;
  window.window = widget;
  window.overlay = overlay;
  window.inner = inner;
  window.minimizable = options.minimizable;
  window.title_hidden = options.title_hidden;

  connect(widget, "delete-event", on_delete_event, options.label);
  connect(widget, "destroy", on_window_destroy, options.label);
  connect(widget, "configure-event", on_configure_event, options.label);
  connect(widget, "realize", on_window_realize, options.label);
  connect(overlay, "get-child-position", on_child_position, options.label);
  connect(overlay, "size-allocate", on_content_allocate, options.label);

  const int width = static_cast<int>(std::lround(inner.width));
  const int height = static_cast<int>(std::lround(inner.height));
  if (options.resizable) {
    gtk_window_set_default_size(gtk_window, width, height + chrome_height(widget));
  } else {
    // A fixed-size window takes its size from its content's request.
    gtk_widget_set_size_request(overlay, width, height);
  }
  gtk_window_set_resizable(gtk_window, options.resizable);
  gtk_window_set_decorated(gtk_window, options.decorations);
  gtk_window_set_keep_above(gtk_window, options.always_on_top);
  if (options.position) {
    gtk_window_move(gtk_window, static_cast<int>(std::lround(options.position->x)),
                    static_cast<int>(std::lround(options.position->y)));
  } else if (options.centered) {
    gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  }
  if (background) {
    GtkCssProvider* css = gtk_css_provider_new();
    gchar* colour = gdk_rgba_to_string(&*background);
    const std::string rule = std::string("* { background-color: ") + colour + "; }";
    g_free(colour);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  if (options.maximized) gtk_window_maximize(gtk_window);
  if (options.fullscreen) gtk_window_fullscreen(gtk_window);
  if (options.visible) gtk_widget_show(widget);
  return {};
}

}  // namespace host::gtk
