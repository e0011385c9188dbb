// Web views: children of a window, each with its own content manager carrying the page
// bridge and the initialization scripts.

#include "host/gtk/bridge_scripts.h"
#include "host/gtk/detail/backend_impl.h"

namespace host::gtk {

using support::err;

void GtkBackend::Impl::on_view_destroy(GtkWidget*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (Impl* impl = t->get()) impl->forget_view(t->label);
}

void GtkBackend::Impl::forget_view(const std::string& label) {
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

  // The views of one window share a web process: the tab bar and the tabs all load from the
  // same local origin, so separate processes would only cost memory and start-up time. Each
  // window (the splash included) has its own, which ends with the window's last view. A page a
  // tab navigates to stays in its window's process; what it may call is still judged per call
  // by the URL of its own document.
  WebKitWebView* related = nullptr;
  for (const auto& label : window->views) {
    if (View* sibling = find_view(label); sibling && sibling->view) {
      related = sibling->view;
      break;
    }
  }
  auto* view = WEBKIT_WEB_VIEW(
      related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                             "user-content-manager", content, nullptr)
              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                             "user-content-manager", content, nullptr));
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
