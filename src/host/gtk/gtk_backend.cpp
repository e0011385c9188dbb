#include "host/gtk/gtk_backend.h"
#include "host/main_thread.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <utility>

#include "host/gtk/detail/backend_impl.h"

namespace host::gtk {

using support::err;

namespace {

constexpr const char* kAppScheme = "app";
// The platform's requests to end: a session that ends, kill, an interrupt at the terminal.
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

gboolean drain_posts(gpointer data) {
  (*static_cast<std::shared_ptr<PostQueue>*>(data))->drain();
  return G_SOURCE_REMOVE;
}

// Run from an idle source at default priority, so window redraws cannot starve posted tasks.
void schedule_drain(std::shared_ptr<PostQueue> queue) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_posts, new std::shared_ptr<PostQueue>(std::move(queue)),
                  [](gpointer data) { delete static_cast<std::shared_ptr<PostQueue>*>(data); });
}

}  // namespace

GdkPixbuf* icon_pixbuf(const std::optional<Icon>& icon) {
  if (!icon || icon->width == 0 || icon->height == 0) return nullptr;
  const std::size_t stride = static_cast<std::size_t>(icon->width) * 4;
  if (icon->rgba.size() != stride * icon->height) return nullptr;
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                static_cast<int>(icon->height), static_cast<int>(stride));
  g_bytes_unref(bytes);
  return pixbuf;
}

std::optional<GdkRGBA> parse_colour(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, text->c_str())) return std::nullopt;
  return rgba;
}

GtkBackend::Impl::Impl() : posts(std::make_shared<PostQueue>(schedule_drain)) {}

void GtkBackend::Impl::on_startup(GApplication* application, gpointer data) {
  Impl* impl = static_cast<Target*>(data)->get();
  if (!impl) return;
  g_application_hold(application);  // windows come and go; quit() ends the loop
  impl->app_started = true;
  impl->install_actions();
  if (impl->menu) impl->apply_menu();
}

gboolean GtkBackend::Impl::on_ready_idle(gpointer data) {
  Impl* impl = static_cast<Target*>(data)->get();
  if (!impl) return G_SOURCE_REMOVE;
  impl->posts->start();
  impl->delegate->on_ready();
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::Impl::on_quit_signal(gpointer data) {
  Impl* impl = static_cast<Target*>(data)->get();
  if (!impl) return G_SOURCE_REMOVE;
  // This source goes with the return value, the others here; a second signal then takes
  // its default action and ends the process even while the exit path still runs.
  impl->end_signal_handling();
  if (impl->app) g_application_quit(G_APPLICATION(impl->app));
  return G_SOURCE_REMOVE;
}

void GtkBackend::Impl::handle_quit_signals() {
  for (int signal : kQuitSignals) {
    signal_sources.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal, on_quit_signal,
                                                    target(), free_target_notify));
  }
}

void GtkBackend::Impl::end_signal_handling() {
  GMainContext* main = g_main_context_default();
  for (guint id : std::exchange(signal_sources, {})) {
    GSource* source = g_main_context_find_source_by_id(main, id);
    if (source && !g_source_is_destroyed(source)) g_source_destroy(source);
  }
  for (int signal : kQuitSignals) std::signal(signal, SIG_DFL);
}

void GtkBackend::Impl::on_activate(GApplication*, gpointer data) {
  Impl* impl = static_cast<Target*>(data)->get();
  if (!impl) return;
  // The first activation is this launch itself; later ones are launches that found this
  // instance running on the session bus.
  if (!impl->activated) {
    impl->activated = true;
    return;
  }
  impl->delegate->on_reopen();
}

void GtkBackend::Impl::tear_down() {
  tearing_down = true;
  if (!signal_sources.empty()) end_signal_handling();
  std::vector<GtkWidget*> remaining;
  for (auto& [label, window] : windows) remaining.push_back(window.window);
  for (GtkWidget* widget : remaining) gtk_widget_destroy(widget);
  views.clear();
  windows.clear();
  if (app) {
    g_object_unref(app);
    app = nullptr;
  }
  if (settings) g_object_unref(settings);
  settings = nullptr;
  if (icon) g_object_unref(icon);
  icon = nullptr;
  if (context) g_object_unref(context);
  context = nullptr;
}

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}

GtkBackend::~GtkBackend() {
  impl_->release_replies();
  impl_->posts->end();
  impl_->tear_down();
}

support::Result<bool, std::string> GtkBackend::claim_instance(const BackendConfig& config) {
  Impl& impl = *impl_;
  if (impl.claimed) return true;
  if (impl.started) return err(std::string("the event loop can run only once"));
  impl.started = true;
  impl.main_thread.store(std::this_thread::get_id());
  impl.config = config;

  if (!gtk_init_check(nullptr, nullptr)) {
    impl.posts->end();
    const char* display = std::getenv("DISPLAY");
    return err(std::string("cannot open display: ") + (display ? display : ""));
  }

  const char* id =
      g_application_id_is_valid(config.identifier.c_str()) ? config.identifier.c_str() : nullptr;
  impl.app = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  impl.connect(impl.app, "startup", Impl::on_startup);
  impl.connect(impl.app, "activate", Impl::on_activate);

  // Registering emits startup in the instance that owns the identifier. Without a session
  // bus it succeeds as a lone instance; it fails only on a broken bus connection.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl.app), nullptr, &error)) {
    std::string message = std::string("cannot register the application: ") + error->message;
    g_error_free(error);
    impl.posts->end();
    impl.tear_down();
    return err(std::move(message));
  }
  if (g_application_get_is_remote(G_APPLICATION(impl.app))) {
    // Running it here hands the running instance an activation (which reaches it as
    // on_reopen) and returns at once, without a loop of its own.
    g_application_run(G_APPLICATION(impl.app), 0, nullptr);
    impl.posts->end();
    impl.tear_down();
    return false;
  }
  if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
  impl.icon = icon_pixbuf(config.default_window_icon);
  if (impl.icon) gtk_window_set_default_icon(impl.icon);
  impl.settings = webkit_settings_new();
  // The inspector needs developer extras, which may only be set before any view exists.
  if (config.inspector) webkit_settings_set_enable_developer_extras(impl.settings, TRUE);
  impl.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl.context, kAppScheme, Impl::on_app_request,
                                         impl.target(), Impl::free_target_notify);
  // Signals that arrive before the loop runs wait for it.
  impl.handle_quit_signals();
  impl.claimed = true;
  return true;
}

support::Result<void, std::string> GtkBackend::run(BackendDelegate& delegate,
                                                   const BackendConfig& config) {
  Impl& impl = *impl_;
  if (!impl.claimed) {
    // A launch that found the application running ends here: it is told neither that the
    // loop started nor that it ends.
    if (!TRY(claim_instance(config))) return {};
  }
  if (impl.delegate) return err(std::string("the event loop can run only once"));
  impl.delegate = &delegate;

  g_idle_add_full(G_PRIORITY_DEFAULT, Impl::on_ready_idle, impl.target(), Impl::free_target_notify);
  g_application_run(G_APPLICATION(impl.app), 0, nullptr);
  // The exit path runs without a loop: a signal now ends the process.
  impl.end_signal_handling();
  // The application is ending: its windows go from the screen now, not once the exit path
  // is done. Without a loop nothing would send the requests, so they are sent here.
  for (auto& [label, window] : impl.windows) gtk_widget_hide(window.window);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);

  if (impl.app_started) delegate.on_loop_ending();
  // Answers the host still holds may be dropped by any thread once posts fail.
  impl.release_replies();
  impl.posts->end();
  impl.tear_down();
  return {};
}

void GtkBackend::quit() {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
}

bool GtkBackend::post(std::function<void()> task) { return impl_->posts->push(std::move(task)); }

bool GtkBackend::is_main_thread() const {
  return impl_->main_thread.load() == std::this_thread::get_id();
}

support::Result<void, std::string> GtkBackend::create_window(const WindowOptions& options) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  return impl_->create_window(options);
}

void GtkBackend::show_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (auto* window = impl_->find_window(label)) gtk_window_present(GTK_WINDOW(window->window));
}

void GtkBackend::hide_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (auto* window = impl_->find_window(label)) gtk_widget_hide(window->window);
}

void GtkBackend::close_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (auto* window = impl_->find_window(label)) gtk_window_close(GTK_WINDOW(window->window));
}

void GtkBackend::destroy_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  if (auto* window = impl_->find_window(label)) gtk_widget_destroy(window->window);
}

support::Result<double, std::string> GtkBackend::scale_factor(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  return static_cast<double>(gtk_widget_get_scale_factor(window->window));
}

support::Result<PhysicalSize, std::string> GtkBackend::inner_size(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  return impl_->physical_inner(*window);
}

support::Result<void, std::string> GtkBackend::add_webview(const std::string& window_label,
                                                           const WebviewOptions& options) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  return impl_->add_webview(window_label, options);
}

support::Result<void, std::string> GtkBackend::show_webview(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_show(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::hide_webview(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_hide(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::focus_webview(const std::string& label) {
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_grab_focus(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::set_webview_rect(const std::string& label,
                                                                LogicalRect rect) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  view->rect = rect;
  gtk_widget_queue_resize(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::navigate_webview(const std::string& label,
                                                                const std::string& url) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  webkit_web_view_load_uri(view->view, url.c_str());
  return {};
}

support::Result<void, std::string> GtkBackend::close_webview(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_destroy(GTK_WIDGET(view->view));
  return {};
}

support::Result<std::string, std::string> GtkBackend::webview_url(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* view = TRY(impl_->view_or_error(label));
  const gchar* uri = webkit_web_view_get_uri(view->view);
  return std::string(uri ? uri : "");
}

support::Result<void, std::string> GtkBackend::deliver(const std::string& webview_label,
                                                       const std::string& document,
                                                       const nlohmann::json& message) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  return impl_->deliver(webview_label, document, message);
}

void GtkBackend::set_menu(const Menu& menu) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  impl_->menu = menu;
  if (impl_->app_started && !impl_->tearing_down) impl_->apply_menu();
}

}  // namespace host::gtk
