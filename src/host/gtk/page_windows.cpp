// What pages read and ask of their windows: state, maximise, full screen, minimise, a
// window-system move, the displays and the pointer; where a web view sits and its inspector.
// GTK works in logical pixels; everything leaving here is multiplied by the scale factor.

#include <cmath>
#include <cstdint>

#include "host/gtk/detail/backend_impl.h"
#include "host/main_thread.h"

namespace host::gtk {

using support::err;

namespace {

// Multiplies a logical coordinate by the integer scale factor: 300 logical at scale 2 gives 600.
// Negative values keep their sign, so a position left of or above the origin stays negative.
std::int32_t physical(int logical, int scale) { return static_cast<std::int32_t>(logical * scale); }

// Negative sizes are clamped to zero before scaling because the result is unsigned: a width of -1
// at scale 2 gives 0 rather than a wrapped value.
PhysicalSize physical_size(int width, int height, int scale) {
  return {static_cast<std::uint32_t>(std::max(width, 0) * scale),
          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
}

// Returns null when the default display has no seat; each caller turns a null pointer into an
// error of its own.
GdkDevice* pointer_device() {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

// Reports "dark" when the application setting prefers dark or the theme name ends in "-dark" or
// ":dark", and "light" otherwise; it is nullopt only without default settings. For example,
// "Adwaita-dark" with prefer_dark FALSE gives "dark". The name from g_object_get is a copy, so it
// is freed once it has been copied.
std::optional<std::string> desktop_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return std::nullopt;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  const std::string name = theme ? theme : "";
  g_free(theme);
  const bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
  return std::string(dark ? "dark" : "light");
}

}  // namespace

support::Result<WindowState, std::string> GtkBackend::window_state(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  // This one scale factor from the window widget converts every coordinate below, so all the
  // returned values share it.
  const int scale = gtk_widget_get_scale_factor(window->window);
  WindowState state;
  // A hidden title stays hidden from pages too; the product name shown instead is not it.
  const gchar* title = gtk_window_get_title(gtk_window);
  state.title = title && !window->title_hidden ? title : "";
  state.scale_factor = scale;
  state.inner_size = impl_->physical_inner(*window);
  // Until the window has a GDK window, the outer size stays equal to the inner size, and the
  // positions and state flags keep their defaults.
  state.outer_size = state.inner_size;
  state.visible = gtk_widget_get_visible(window->window);
  state.focused = gtk_window_is_active(gtk_window);
  state.resizable = gtk_window_get_resizable(gtk_window);
  // Maximizable has no query of its own here and simply follows resizable.
  state.maximizable = state.resizable;
  state.decorated = gtk_window_get_decorated(gtk_window);
  state.closable = gtk_window_get_deletable(gtk_window);
  state.minimizable = window->minimizable;
  state.enabled = gtk_widget_get_sensitive(window->window);
  state.theme = desktop_theme();
  if (GdkWindow* gdk = gtk_widget_get_window(window->window)) {
    const GdkWindowState flags = gdk_window_get_state(gdk);
    state.maximized = flags & GDK_WINDOW_STATE_MAXIMIZED;
    state.minimized = flags & GDK_WINDOW_STATE_ICONIFIED;
    state.fullscreen = flags & GDK_WINDOW_STATE_FULLSCREEN;
    state.always_on_top = flags & GDK_WINDOW_STATE_ABOVE;
    GdkRectangle frame;
    // The frame extents include the window manager's decorations, so the outer position and size
    // cover the whole frame in root coordinates.
    gdk_window_get_frame_extents(gdk, &frame);
    state.outer_position = {physical(frame.x, scale), physical(frame.y, scale)};
    state.outer_size = physical_size(frame.width, frame.height, scale);
    // The content area starts below the menu bar.
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    int dx = 0;
    int dy = 0;
    // The overlay's offset inside the window is added to the window's root origin before scaling:
    // an origin of (100, 80) with a 30-pixel offset at scale 2 gives (200, 220).
    gtk_widget_translate_coordinates(window->overlay, window->window, 0, 0, &dx, &dy);
    state.inner_position = {physical(x + dx, scale), physical(y + dy, scale)};
  }
  return state;
}

support::Result<void, std::string> GtkBackend::minimize_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  // Iconifying is a request to the window manager, and window_state shows it as minimized only
  // after GDK reports the state change.
  gtk_window_iconify(GTK_WINDOW(window->window));
  return {};
}

support::Result<void, std::string> GtkBackend::set_window_maximized(const std::string& label,
                                                                    bool maximized) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(window->window));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(window->window));
  }
  return {};
}

support::Result<void, std::string> GtkBackend::set_window_fullscreen(const std::string& label,
                                                                     bool fullscreen) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(window->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window->window));
  }
  return {};
}

// The page asks from its handler of a pointer press; the press itself went to the web view,
// so the drag starts from the button the pointer holds now.
support::Result<void, std::string> GtkBackend::start_window_drag(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  GdkDevice* pointer = pointer_device();
  GdkWindow* gdk = gtk_widget_get_window(window->window);
  // A missing pointer or a window with no GDK window gets the same error as an empty button mask.
  if (!pointer || !gdk) return err(std::string("no pointer button is held"));
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  int button = 0;
  // Buttons are tried in the order 1, 2, 3, so holding both the primary and the secondary button
  // drags with button 1.
  if (mask & GDK_BUTTON1_MASK) {
    button = 1;
  } else if (mask & GDK_BUTTON2_MASK) {
    button = 2;
  } else if (mask & GDK_BUTTON3_MASK) {
    button = 3;
  }
  if (button == 0) return err(std::string("no pointer button is held"));
  int root_x = 0;
  int root_y = 0;
  // The drag takes root coordinates, so the pointer's position is read on its screen rather than
  // in the window. GDK_CURRENT_TIME is passed because no event time is at hand on this path.
  gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
  gtk_window_begin_move_drag(GTK_WINDOW(window->window), button, root_x, root_y, GDK_CURRENT_TIME);
  return {};
}

std::vector<MonitorInfo> GtkBackend::monitors() {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  // Each monitor is scaled by its own factor: a 1920-wide monitor at scale 2 reports 3840, and
  // monitors with different scales are converted independently.
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry;
    GdkRectangle work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    MonitorInfo info;
    // A monitor without a model string is named by its index, for example "monitor 0".
    info.name = model ? model : "monitor " + std::to_string(i);
    info.position = {physical(geometry.x, scale), physical(geometry.y, scale)};
    info.size = physical_size(geometry.width, geometry.height, scale);
    info.work_position = {physical(work.x, scale), physical(work.y, scale)};
    info.work_size = physical_size(work.width, work.height, scale);
    info.scale_factor = scale;
    // A lone monitor counts as primary even when GDK marks none; with several monitors, only GDK's
    // flag decides.
    info.primary = gdk_monitor_is_primary(monitor) || (i == 0 && count == 1);
    out.push_back(std::move(info));
  }
  return out;
}

support::Result<PhysicalPosition, std::string> GtkBackend::cursor_position() {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  GdkDevice* pointer = pointer_device();
  if (!pointer) return err(std::string("no pointer device"));
  int x = 0;
  int y = 0;
  // The position is in root logical coordinates and is scaled by the monitor GDK returns for it,
  // or by 1 when none is returned. For example, (100, 50) on a scale-2 monitor gives (200, 100).
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y);
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{physical(x, scale), physical(y, scale)};
}

support::Result<LogicalRect, std::string> GtkBackend::webview_rect(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  // A view that fills its window reports origin (0, 0) with the window's inner logical size, not
  // its stored rect.
  if (!view->fill_window) return view->rect;
  auto* window = impl_->find_window(view->window_label);
  if (!window) return err("window not found: " + view->window_label);
  return LogicalRect{{0, 0}, window->inner};
}

support::Result<void, std::string> GtkBackend::toggle_inspector(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  // The configuration switch is checked before the inspector is touched.
  if (!impl_->config.inspector) return err(std::string("the web inspector is turned off"));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view->view);
  // A non-null inspector web view is taken to mean the inspector is open, so a call closes it;
  // otherwise the call shows it.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

}  // namespace host::gtk
