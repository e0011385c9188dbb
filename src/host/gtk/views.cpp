// Web views: children of a window, each with its own content manager carrying the page
// bridge and the initialization scripts, and with a web process of its own, which is
// watched: a view whose process ended is reloaded, and a process that stops responding is
// logged.

#include "host/gtk/bridge_scripts.h"
#include "host/gtk/detail/backend_impl.h"
#include "support/log.h"

namespace host::gtk {

using support::err;

namespace {

constexpr std::string_view kTarget = "host::gtk";

// A view whose process ends again within this time after it was reloaded for that reason is
// not reloaded again by itself: a page that brings its process down as it loads would
// otherwise do so over and over. It shows the reload page instead.
constexpr gint64 kQuickEnd = 30 * G_USEC_PER_SEC;

// Shown in place of a page whose process ended again soon after its reload, as an inert
// document of its own (about:blank: the page's rights do not pass to it). Its button loads
// the page it stands for, whose address follows kReloadPageHead as a script literal.
constexpr std::string_view kReloadPageHead = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Page stopped</title>
<style>
html, body { margin: 0; height: 100%; font: 15px system-ui, sans-serif; color: #222;
  background: #f4f4f4; }
body { display: flex; flex-direction: column; align-items: center; justify-content: center; }
h1 { font-size: 18px; margin: 0 0 8px; }
p { margin: 0 0 16px; }
button { font: inherit; padding: 6px 18px; }
</style></head>
<body><h1>This page stopped working</h1>
<p>It stopped again soon after it was reloaded.</p>
<button id="reload" type="button">Reload</button>
<script>
const page = )HTML";
constexpr std::string_view kReloadPageTail = R"HTML(;
document.getElementById('reload').addEventListener('click', () => location.replace(page));
</script></body></html>
)HTML";

std::string reload_page(const std::string& url) {
  // ASCII-only JSON, with "<" escaped too, so that the address cannot end the script early.
  std::string literal =
      nlohmann::json(url).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  for (char c : literal) escaped += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return std::string(kReloadPageHead) + escaped + std::string(kReloadPageTail);
}

std::string_view describe(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "ended";
}

std::string current_uri(WebKitWebView* view) {
  const gchar* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

}  // namespace

void GtkBackend::Impl::on_view_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (Impl* impl = t->get()) impl->forget_view(t->label);
}

void GtkBackend::Impl::forget_view(const std::string& label) {
  auto it = views.find(label);
  if (it == views.end()) return;
  View& view = it->second;
  WebKitWebView* web_view = view.view;
  g_signal_handler_disconnect(view.content, view.message_handler);
  webkit_user_content_manager_unregister_script_message_handler_in_world(
      view.content, kBridgeHandler, kBridgeWorld);
  g_object_unref(view.content);
  if (Window* window = find_window(view.window_label)) {
    std::erase(window->views, label);
  }
  views.erase(it);
  // A process that does not respond cannot close its page: it would run on until its own
  // watchdog ends it, seconds later. It serves this view alone, so it is ended here.
  if (web_view && !webkit_web_view_get_is_web_process_responsive(web_view))
    webkit_web_view_terminate_web_process(web_view);
}

void GtkBackend::Impl::on_web_process_terminated(WebKitWebView* web_view,
                                                 WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return;
  View* view = impl->find_view(t->label);
  if (!view || view->view != web_view) return;
  const std::string url = current_uri(web_view);
  const gint64 now = g_get_monotonic_time();
  if (view->recovered_at && now - *view->recovered_at < kQuickEnd) {
    support::log::error(kTarget,
                        "Web process of webview {} at {} ended ({}) again soon after its "
                        "reload; showing the reload page",
                        t->label, url, describe(reason));
    webkit_web_view_load_alternate_html(web_view, reload_page(url).c_str(), url.c_str(), nullptr);
    return;
  }
  support::log::error(kTarget, "Web process of webview {} at {} ended ({}); reloading", t->label,
                      url, describe(reason));
  view->recovered_at = now;
  // Reloaded once the view has taken in that its page is gone.
  g_idle_add_full(G_PRIORITY_DEFAULT, on_recovery_idle, impl->target(t->label), free_target_notify);
}

gboolean GtkBackend::Impl::on_recovery_idle(gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return G_SOURCE_REMOVE;
  if (View* view = impl->find_view(t->label)) webkit_web_view_reload(view->view);
  return G_SOURCE_REMOVE;
}

void GtkBackend::Impl::on_responsiveness(GObject* object, GParamSpec*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down) return;
  auto* web_view = WEBKIT_WEB_VIEW(object);
  const std::string url = current_uri(web_view);
  if (webkit_web_view_get_is_web_process_responsive(web_view)) {
    // WebKit stops watching a page it hides and counts it as responsive from then on.
    if (!gtk_widget_get_visible(GTK_WIDGET(web_view))) {
      support::log::info(kTarget, "Web process of webview {} at {} is no longer watched: hidden",
                         t->label, url);
      return;
    }
    support::log::info(kTarget, "Web process of webview {} at {} is responding again", t->label,
                       url);
    return;
  }
  support::log::warn(kTarget, "Web process of webview {} at {} is not responding", t->label, url);
}

void GtkBackend::Impl::add_script(WebKitUserContentManager* content, std::string_view source,
                                  const char* world) {
  const std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

support::Result<void, std::string> GtkBackend::Impl::add_webview(const std::string& window_label,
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

  // Every view has a web process of its own, started with it and ended with it: a page that
  // hangs or crashes takes no other page with it, neither the tab bar nor another tab, of
  // another web app or of the same one, wherever its tab navigates. A view never names a
  // related view, which would put it in that view's process.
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
  connect(view, "load-changed", on_load_changed, options.label);
  connect(view, "web-process-terminated", on_web_process_terminated, options.label);
  connect(view, "notify::is-web-process-responsive", on_responsiveness, options.label);
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(view));
  if (options.visible) gtk_widget_show(GTK_WIDGET(view));
  if (!options.url.empty()) webkit_web_view_load_uri(view, options.url.c_str());
  return {};
}

support::Result<GtkBackend::Impl::View*, std::string> GtkBackend::Impl::view_or_error(
    const std::string& label) {
  View* view = find_view(label);
  if (!view) return err("webview not found: " + label);
  return view;
}

}  // namespace host::gtk
