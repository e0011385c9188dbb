// The page bridge: command messages from a page's isolated world to the delegate, their
// answers back, and messages delivered to the page's receiver.

#include <memory>

#include "host/gtk/detail/backend_impl.h"

namespace host::gtk {

using support::err;

namespace {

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

}  // namespace

gboolean GtkBackend::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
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

void GtkBackend::Impl::on_delivered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // A page without a receiver (still loading, or not using the bridge) drops the message.
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

support::Result<void, std::string> GtkBackend::Impl::deliver(const std::string& label,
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

}  // namespace host::gtk
