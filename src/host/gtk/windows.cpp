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
  // A window that is being hidden is handed back to the root window by the window manager,
  // which moves it there: that is not a place the user chose.
  if (!gtk_widget_get_visible(widget)) return FALSE;
  // The event gives the content's origin; a position is the frame's (the window manager's
  // border and title bar included), the same point that gtk_window_move() places. A position
  // reported here and handed back at the next start puts the window where it was.
  GdkRectangle frame{event->x, event->y, 0, 0};
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_frame_extents(gdk, &frame);
  const int scale = gtk_widget_get_scale_factor(widget);
  const PhysicalPosition position{frame.x * scale, frame.y * scale};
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
  if (window->minimizable) return;
  // X11 has no per-window "cannot be minimised" flag; the window-manager functions hint
  // (ALL with MINIMIZE set means "everything except minimise") is the closest request.
  gdk_window_set_functions(gtk_widget_get_window(widget),
                           static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE));
}

// Keys go to the focused page first, as in a browser: the menu's shortcuts (Undo, Copy,
// Select All, ...) act only on keys the page left alone. A web view takes a key in two
// passes: it hands the key to its page and stops it; when the page did not handle it, the
// view sends the same event again and then lets it go on, to the shortcuts here.
gboolean GtkBackend::Impl::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // Last the window's own key bindings, as its default handler would try them. That handler
  // must not run after this one: it would hand the key to the page a second time.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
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
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), options.menu_bar);
  // X11 has no hidden title: whatever the window is called, the window manager shows it in
  // the title bar, task bars and window switchers. A window whose own title is hidden goes
  // by the product name there, never by an empty name.
  gtk_window_set_title(gtk_window,
                       options.title_hidden ? config.product_name.c_str() : options.title.c_str());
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
  connect(widget, "key-press-event", on_key_press, options.label);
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
