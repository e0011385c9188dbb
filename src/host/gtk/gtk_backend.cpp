#include "host/gtk/gtk_backend.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "host/gtk/bridge_scripts.h"
#include "host/gtk/layout.h"
#include "host/gtk/menu_model.h"
#include "support/sync.h"

namespace host::gtk {
namespace {

using support::err;

constexpr double kDefaultWidth = 800;
constexpr double kDefaultHeight = 600;
constexpr const char* kAppScheme = "app";

// Tasks handed to the main thread, run from an idle source at default priority (so window
// redraws cannot starve them). Shared between the backend and the idle sources it
// schedules, so a source that runs late (after the backend is gone) finds a closed queue.
struct PostQueue {
  enum class Phase { NotStarted, Running, Ended };
  struct State {
    Phase phase = Phase::NotStarted;
    std::deque<std::function<void()>> tasks;
    bool drain_scheduled = false;
  };
  support::sync::Mutex<State> state;
};

gboolean drain_posts(gpointer data) {
  auto& queue = **static_cast<std::shared_ptr<PostQueue>*>(data);
  std::deque<std::function<void()>> tasks;
  {
    auto guard = queue.state.lock();
    if (!guard) return G_SOURCE_REMOVE;
    (*guard)->drain_scheduled = false;
    if ((*guard)->phase != PostQueue::Phase::Running) return G_SOURCE_REMOVE;
    tasks.swap((*guard)->tasks);
  }
  for (auto& task : tasks) task();
  return G_SOURCE_REMOVE;
}

void schedule_drain(const std::shared_ptr<PostQueue>& queue) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_posts, new std::shared_ptr<PostQueue>(queue),
                  [](gpointer data) { delete static_cast<std::shared_ptr<PostQueue>*>(data); });
}

std::optional<GdkRGBA> parse_colour(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  GdkRGBA rgba;
  if (!gdk_rgba_parse(&rgba, text->c_str())) return std::nullopt;
  return rgba;
}

}  // namespace

struct GtkBackend::Impl {
  // What a signal handler needs to find its object again: the backend (null once the
  // backend is gone) and a label. Handlers look the label up instead of holding pointers
  // to records, so a signal that arrives after its record went finds nothing.
  struct Target {
    std::shared_ptr<Impl*> impl;
    std::string label;
    Impl* get() const { return *impl; }
  };

  struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* overlay = nullptr;
    LogicalSize inner;  // the content area, logical pixels
    std::optional<PhysicalPosition> last_position;
    bool minimizable = true;
    bool resize_pending = false;
    std::vector<std::string> views;  // creation order
  };

  struct View {
    std::string label;
    std::string window_label;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // owned reference
    gulong message_handler = 0;
    LogicalRect rect;
    bool fill_window = false;
  };

  // A page call's answer channel: WebKit's reply object and the JavaScript context to build
  // the answer in. Answered at most once.
  struct Reply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    bool answered = false;
    Reply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };

  std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
  std::shared_ptr<PostQueue> posts = std::make_shared<PostQueue>();
  std::atomic<std::thread::id> main_thread{};
  bool started = false;
  bool tearing_down = false;
  bool activated = false;
  bool app_started = false;  // startup ran: actions exist, menus can be applied
  BackendDelegate* delegate = nullptr;
  BackendConfig config;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  std::map<std::string, Window> windows;
  std::map<std::string, View> views;
  std::optional<Menu> menu;
  std::vector<std::string> accel_actions;  // detailed action names given accelerators

  ~Impl() { *self = nullptr; }

  Target* target(std::string label = {}) { return new Target{self, std::move(label)}; }
  static void free_target(gpointer data, GClosure*) { delete static_cast<Target*>(data); }
  static void free_target_notify(gpointer data) { delete static_cast<Target*>(data); }

  template <typename F>
  gulong connect(gpointer instance, const char* signal, F handler, std::string label = {}) {
    return g_signal_connect_data(instance, signal, G_CALLBACK(handler), target(std::move(label)),
                                 free_target, GConnectFlags{});
  }

  Window* find_window(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  View* find_view(const std::string& label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : &it->second;
  }

  // ---- the loop ----

  static void on_startup(GApplication* application, gpointer data) {
    Impl* impl = static_cast<Target*>(data)->get();
    if (!impl) return;
    g_application_hold(application);  // windows come and go; quit() ends the loop
    impl->app_started = true;
    impl->install_actions();
    if (impl->menu) impl->apply_menu();
    g_idle_add_full(G_PRIORITY_DEFAULT, on_ready_idle, impl->target(), free_target_notify);
  }

  static gboolean on_ready_idle(gpointer data) {
    Impl* impl = static_cast<Target*>(data)->get();
    if (!impl) return G_SOURCE_REMOVE;
    bool queued = false;
    if (auto guard = impl->posts->state.lock()) {
      (*guard)->phase = PostQueue::Phase::Running;
      queued = !(*guard)->tasks.empty();
      (*guard)->drain_scheduled = queued;
    }
    if (queued) schedule_drain(impl->posts);
    impl->delegate->on_ready();
    return G_SOURCE_REMOVE;
  }

  static void on_activate(GApplication*, gpointer data) {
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

  void close_posts() {
    std::deque<std::function<void()>> dropped;
    if (auto guard = posts->state.lock()) {
      (*guard)->phase = PostQueue::Phase::Ended;
      dropped.swap((*guard)->tasks);
    }
    // `dropped` is destroyed here, outside the lock: a task's captures may post again.
  }

  void tear_down() {
    tearing_down = true;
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
    if (context) g_object_unref(context);
    context = nullptr;
  }

  // ---- windows ----

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* t = static_cast<Target*>(data);
    Impl* impl = t->get();
    if (!impl || impl->tearing_down) return FALSE;
    return impl->delegate->on_close_requested(t->label) ? TRUE : FALSE;
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* t = static_cast<Target*>(data);
    Impl* impl = t->get();
    if (!impl) return;
    Window* window = impl->find_window(t->label);
    if (!window) return;
    for (const auto& view : std::vector<std::string>(window->views)) impl->forget_view(view);
    impl->windows.erase(t->label);
    if (!impl->tearing_down) impl->delegate->on_window_destroyed(t->label);
  }

  static gboolean on_configure_event(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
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

  static void on_window_realize(GtkWidget* widget, gpointer data) {
    auto* t = static_cast<Target*>(data);
    Impl* impl = t->get();
    if (!impl) return;
    Window* window = impl->find_window(t->label);
    if (!window || window->minimizable) return;
    // X11 has no per-window "cannot be minimised" flag; the window-manager functions hint
    // (ALL with MINIMIZE set means "everything except minimise") is the closest request.
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MINIMIZE));
  }

  // The content area's size changes when the window is resized and when a menu bar appears
  // or goes. Reported from an idle callback: a handler may move web views, which must not
  // happen in the middle of a size allocation.
  static void on_content_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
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

  static gboolean on_resize_idle(gpointer data) {
    auto* t = static_cast<Target*>(data);
    Impl* impl = t->get();
    if (!impl || impl->tearing_down) return G_SOURCE_REMOVE;
    Window* window = impl->find_window(t->label);
    if (!window) return G_SOURCE_REMOVE;
    window->resize_pending = false;
    impl->delegate->on_window_resized(t->label, impl->physical_inner(*window));
    return G_SOURCE_REMOVE;
  }

  static gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* out,
                                    gpointer data) {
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

  PhysicalSize physical_inner(const Window& window) const {
    const int scale = gtk_widget_get_scale_factor(window.window);
    return {static_cast<std::uint32_t>(std::lround(std::max(window.inner.width, 0.0) * scale)),
            static_cast<std::uint32_t>(std::lround(std::max(window.inner.height, 0.0) * scale))};
  }

  // The height the window adds around its content area (the menu bar, which the window only
  // builds once it is realized).
  int chrome_height(GtkWidget* window) {
    gtk_widget_realize(window);
    int minimum = 0;
    int natural = 0;
    gtk_widget_get_preferred_height(window, &minimum, &natural);
    return std::max(minimum, 0);
  }

  support::Result<void, std::string> create_window(const WindowOptions& options) {
    if (!app) return err(std::string("the event loop is not running"));
    if (windows.contains(options.label)) {
      return err("a window labelled " + options.label + " exists");
    }
    const auto background = parse_colour(options.background_color);
    if (options.background_color && !background) {
      return err("invalid background colour \"" + *options.background_color + "\"");
    }
    const LogicalSize inner =
        options.inner_size.value_or(LogicalSize{kDefaultWidth, kDefaultHeight});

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

  // ---- web views ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* t = static_cast<Target*>(data);
    Impl* impl = t->get();
    View* view = impl ? impl->find_view(t->label) : nullptr;
    if (!view || impl->tearing_down) {
      webkit_script_message_reply_return_error_message(reply, "the web view is closed");
      return TRUE;
    }
    gchar* text = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (message.is_discarded() || !message.is_object() || !message.contains("command") ||
        !message["command"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed command message");
      return TRUE;
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());
    if (args.is_null()) args = nlohmann::json::object();
    if (!args.is_object()) {
      webkit_script_message_reply_return_error_message(reply,
                                                       "command arguments must be an object");
      return TRUE;
    }
    const gchar* uri = webkit_web_view_get_uri(view->view);
    auto answer = std::make_shared<Reply>(reply, jsc_value_get_context(value));
    PageCall call;
    call.webview_label = t->label;
    call.page_url = uri ? uri : "";
    call.command = message["command"].get<std::string>();
    call.args = std::move(args);
    call.reply = [answer](CallResult result) {
      if (answer->answered) return;
      answer->answered = true;
      if (!result) {
        webkit_script_message_reply_return_error_message(answer->reply, result.error().c_str());
        return;
      }
      const std::string json =
          result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      JSCValue* js = jsc_value_new_string(answer->context, json.c_str());
      webkit_script_message_reply_return_value(answer->reply, js);
      g_object_unref(js);
    };
    impl->delegate->on_page_call(std::move(call));
    return TRUE;
  }

  static void on_view_destroy(GtkWidget*, gpointer data) {
    auto* t = static_cast<Target*>(data);
    if (Impl* impl = t->get()) impl->forget_view(t->label);
  }

  void forget_view(const std::string& label) {
    auto it = views.find(label);
    if (it == views.end()) return;
    View& view = it->second;
    g_signal_handler_disconnect(view.content, view.message_handler);
    webkit_user_content_manager_unregister_script_message_handler_in_world(
        view.content, kBridgeHandler, kBridgeWorld);
    g_object_unref(view.content);
    if (Window* window = find_window(view.window_label)) {
      std::erase(window->views, label);
    }
    views.erase(it);
  }

  static void add_script(WebKitUserContentManager* content, std::string_view source,
                         const char* world) {
    const std::string text(source);
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  support::Result<void, std::string> add_webview(const std::string& window_label,
                                                 const WebviewOptions& options) {
    Window* window = find_window(window_label);
    if (!window) return err("window not found: " + window_label);
    if (views.contains(options.label)) {
      return err("a webview labelled " + options.label + " exists");
    }
    const auto background = parse_colour(options.background_color);
    if (options.background_color && !background) {
      return err("invalid background colour \"" + *options.background_color + "\"");
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, kBridgeHandler, kBridgeWorld)) {
      g_object_unref(content);
      return err(std::string("cannot register the page bridge"));
    }
    add_script(content, isolated_world_bridge_script(), kBridgeWorld);
    add_script(content, main_world_bridge_script(), nullptr);
    for (const auto& script : config.global_scripts) add_script(content, script, nullptr);
    for (const auto& script : options.init_scripts) add_script(content, script, nullptr);

    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    const gulong handler = connect(content, signal.c_str(), on_script_message, options.label);

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                     settings, "user-content-manager", content, nullptr));
    if (background) webkit_web_view_set_background_color(view, &*background);

    View& record = views[options.label];
    record.label = options.label;
    record.window_label = window_label;
    record.view = view;
    record.content = content;
    record.message_handler = handler;
    record.rect = options.rect;
    record.fill_window = options.fill_window;
    window->views.push_back(options.label);

    connect(view, "destroy", on_view_destroy, options.label);
    gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    if (!options.url.empty()) webkit_web_view_load_uri(view, options.url.c_str());
    return {};
  }

  support::Result<View*, std::string> view_or_error(const std::string& label) {
    View* view = find_view(label);
    if (!view) return err("webview not found: " + label);
    return view;
  }

  static void on_delivered(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    // A page without a receiver (still loading, or not using the bridge) drops the message.
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
  }

  support::Result<void, std::string> deliver(const std::string& label,
                                             const nlohmann::json& message) {
    const std::string kind = message.is_object() ? message.value("kind", "") : "";
    if (kind != "channel" && kind != "event") {
      return err("unknown bridge message kind: " + kind);
    }
    View* view = TRY(view_or_error(label));
    const std::string json = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(json.c_str()));
    static constexpr const char* body =
        "const ipc = window.__HOST_IPC__;\n"
        "if (ipc && typeof ipc.receive === 'function') ipc.receive(JSON.parse(message));";
    webkit_web_view_call_async_javascript_function(view->view, body, -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, on_delivered, nullptr);
    return {};
  }

  // ---- app-local pages ----

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    Impl* impl = static_cast<Target*>(data)->get();
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    std::optional<AppResponse> response;
    if (impl && !impl->tearing_down) {
      response = impl->delegate->on_app_request(path && *path ? path : "/");
    }
    if (!response) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status), nullptr);
    if (!response->mime_type.empty()) {
      webkit_uri_scheme_response_set_content_type(answer, response->mime_type.c_str());
    }
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- menus ----

  static void on_menu_action(GSimpleAction* action, GVariant* parameter, gpointer data) {
    Impl* impl = static_cast<Target*>(data)->get();
    if (!impl || impl->tearing_down) return;
    const std::string name = g_action_get_name(G_ACTION(action));
    if (name == kCustomAction) {
      if (parameter) impl->delegate->on_menu_item(g_variant_get_string(parameter, nullptr));
      return;
    }
    impl->run_standard(name);
  }

  GtkWindow* active_window() { return app ? gtk_application_get_active_window(app) : nullptr; }

  void run_standard(const std::string& action) {
    GtkWindow* active = active_window();
    if (action == "vz-about") {
      const gchar* name = g_get_application_name();
      gtk_show_about_dialog(active, "program-name", name ? name : "", nullptr);
      return;
    }
    if (action == "vz-quit") {
      g_application_quit(G_APPLICATION(app));
      return;
    }
    if (!active) return;
    if (action == "vz-close-window") {
      gtk_window_close(active);
      return;
    }
    if (action == "vz-minimize") {
      gtk_window_iconify(active);
      return;
    }
    if (action == "vz-fullscreen") {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(active));
      const bool on = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
      if (on) {
        gtk_window_unfullscreen(active);
      } else {
        gtk_window_fullscreen(active);
      }
      return;
    }
    static const std::map<std::string, const char*> editing = {
        {"vz-undo", "Undo"},
        {"vz-redo", "Redo"},
        {"vz-cut", WEBKIT_EDITING_COMMAND_CUT},
        {"vz-copy", WEBKIT_EDITING_COMMAND_COPY},
        {"vz-paste", WEBKIT_EDITING_COMMAND_PASTE},
        {"vz-select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    auto command = editing.find(action);
    GtkWidget* focus = gtk_window_get_focus(active);
    if (command == editing.end() || !focus || !WEBKIT_IS_WEB_VIEW(focus)) return;
    webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command->second);
  }

  void install_actions() {
    auto add = [this](const char* name, const GVariantType* parameter, bool enabled) {
      GSimpleAction* action = g_simple_action_new(name, parameter);
      g_simple_action_set_enabled(action, enabled);
      connect(action, "activate", on_menu_action);
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
      g_object_unref(action);
    };
    add(kCustomAction, G_VARIANT_TYPE_STRING, true);
    add(kDisabledCustomAction, G_VARIANT_TYPE_STRING, false);
    add(kDisabledAction, nullptr, false);
    for (const auto& name : standard_actions()) add(name.c_str(), nullptr, true);
  }

  void apply_menu() {
    for (const auto& detailed : accel_actions) {
      const gchar* none[] = {nullptr};
      gtk_application_set_accels_for_action(app, detailed.c_str(), none);
    }
    accel_actions.clear();
    const MenuModel bar(*menu);
    for (const auto& [detailed, accel] : bar.accelerators()) {
      const gchar* accels[] = {accel.c_str(), nullptr};
      gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
      accel_actions.push_back(detailed);
    }
    gtk_application_set_menubar(app, bar.model());
    // A window takes the application's bar when it is realized and only looks again when
    // the "shell shows the menu bar" setting changes: flip it there and back so that windows
    // built before this menu show it too.
    if (!windows.empty()) {
      GtkSettings* settings = gtk_settings_get_default();
      gboolean shown_by_shell = FALSE;
      g_object_get(settings, "gtk-shell-shows-menubar", &shown_by_shell, nullptr);
      g_object_set(settings, "gtk-shell-shows-menubar", !shown_by_shell, nullptr);
      g_object_set(settings, "gtk-shell-shows-menubar", shown_by_shell, nullptr);
    }
  }
};

GtkBackend::GtkBackend() : impl_(std::make_unique<Impl>()) {}

GtkBackend::~GtkBackend() {
  impl_->close_posts();
  impl_->tear_down();
}

support::Result<void, std::string> GtkBackend::run(BackendDelegate& delegate,
                                                   const BackendConfig& config) {
  Impl& impl = *impl_;
  if (impl.started) return err(std::string("the event loop can run only once"));
  impl.started = true;
  impl.main_thread.store(std::this_thread::get_id());
  impl.delegate = &delegate;
  impl.config = config;

  if (!gtk_init_check(nullptr, nullptr)) {
    impl.close_posts();
    const char* display = std::getenv("DISPLAY");
    return err(std::string("cannot open display: ") + (display ? display : ""));
  }

  const char* id =
      g_application_id_is_valid(config.identifier.c_str()) ? config.identifier.c_str() : nullptr;
  impl.app = gtk_application_new(id, G_APPLICATION_DEFAULT_FLAGS);
  impl.settings = webkit_settings_new();
  impl.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(impl.context, kAppScheme, Impl::on_app_request,
                                         impl.target(), Impl::free_target_notify);
  impl.connect(impl.app, "startup", Impl::on_startup);
  impl.connect(impl.app, "activate", Impl::on_activate);

  // Registering emits startup in the instance that owns the identifier. Without a session
  // bus it succeeds as a lone instance; it fails only on a broken bus connection.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl.app), nullptr, &error)) {
    std::string message = std::string("cannot register the application: ") + error->message;
    g_error_free(error);
    impl.close_posts();
    impl.tear_down();
    return err(std::move(message));
  }
  // A launch that finds this application already running hands it an activation (which
  // reaches the running instance as on_reopen) and ends without a loop of its own: it is
  // told neither that the loop started nor that it ends.
  g_application_run(G_APPLICATION(impl.app), 0, nullptr);

  if (impl.app_started) delegate.on_loop_ending();
  impl.close_posts();
  impl.tear_down();
  return {};
}

void GtkBackend::quit() {
  if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
}

bool GtkBackend::post(std::function<void()> task) {
  bool schedule = false;
  {
    auto guard = impl_->posts->state.lock();
    if (!guard) return false;
    auto& state = **guard;
    if (state.phase == PostQueue::Phase::Ended) return false;
    state.tasks.push_back(std::move(task));
    if (state.phase == PostQueue::Phase::Running && !state.drain_scheduled) {
      state.drain_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) schedule_drain(impl_->posts);
  return true;
}

bool GtkBackend::is_main_thread() const {
  return impl_->main_thread.load() == std::this_thread::get_id();
}

support::Result<void, std::string> GtkBackend::create_window(const WindowOptions& options) {
  return impl_->create_window(options);
}

void GtkBackend::show_window(const std::string& label) {
  if (auto* window = impl_->find_window(label)) gtk_window_present(GTK_WINDOW(window->window));
}

void GtkBackend::hide_window(const std::string& label) {
  if (auto* window = impl_->find_window(label)) gtk_widget_hide(window->window);
}

void GtkBackend::close_window(const std::string& label) {
  if (auto* window = impl_->find_window(label)) gtk_window_close(GTK_WINDOW(window->window));
}

void GtkBackend::destroy_window(const std::string& label) {
  if (auto* window = impl_->find_window(label)) gtk_widget_destroy(window->window);
}

support::Result<double, std::string> GtkBackend::scale_factor(const std::string& label) {
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  return static_cast<double>(gtk_widget_get_scale_factor(window->window));
}

support::Result<PhysicalSize, std::string> GtkBackend::inner_size(const std::string& label) {
  auto* window = impl_->find_window(label);
  if (!window) return err("window not found: " + label);
  return impl_->physical_inner(*window);
}

support::Result<void, std::string> GtkBackend::add_webview(const std::string& window_label,
                                                           const WebviewOptions& options) {
  return impl_->add_webview(window_label, options);
}

support::Result<void, std::string> GtkBackend::show_webview(const std::string& label) {
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_show(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::hide_webview(const std::string& label) {
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_hide(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::set_webview_rect(const std::string& label,
                                                                LogicalRect rect) {
  auto* view = TRY(impl_->view_or_error(label));
  view->rect = rect;
  gtk_widget_queue_resize(GTK_WIDGET(view->view));
  return {};
}

support::Result<void, std::string> GtkBackend::navigate_webview(const std::string& label,
                                                                const std::string& url) {
  auto* view = TRY(impl_->view_or_error(label));
  webkit_web_view_load_uri(view->view, url.c_str());
  return {};
}

support::Result<void, std::string> GtkBackend::close_webview(const std::string& label) {
  auto* view = TRY(impl_->view_or_error(label));
  gtk_widget_destroy(GTK_WIDGET(view->view));
  return {};
}

support::Result<std::string, std::string> GtkBackend::webview_url(const std::string& label) {
  auto* view = TRY(impl_->view_or_error(label));
  const gchar* uri = webkit_web_view_get_uri(view->view);
  return std::string(uri ? uri : "");
}

support::Result<void, std::string> GtkBackend::deliver(const std::string& webview_label,
                                                       const nlohmann::json& message) {
  return impl_->deliver(webview_label, message);
}

void GtkBackend::set_menu(const Menu& menu) {
  impl_->menu = menu;
  if (impl_->app_started && !impl_->tearing_down) impl_->apply_menu();
}

}  // namespace host::gtk
