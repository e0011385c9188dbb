// The page bridge: command messages from a page's isolated world to the delegate, their
// answers back, and messages delivered to the page's receiver.
//
// Who is calling. Each web view has a content manager of its own, so the handler that gets
// a message knows the web view. The calling document is named inside the message by the
// bridge's isolated world, together with the document's URL read there at the moment of the
// call (see bridge_scripts.h); the page's own scripts can neither supply nor change either.
// Before a call reaches the delegate the bridge asks the web view's bridge world which
// document it shows now, and refuses calls from any other: a document that was navigated
// away from while its message was on the way is gone. The web view's active URI is never
// used for a call: it names a load still pending while the old document runs.

#include <deque>
#include <thread>

#include "host/bridge_message.h"
#include "host/gtk/bridge_scripts.h"
#include "host/gtk/detail/backend_impl.h"
#include "support/check.h"

namespace host::gtk {

using support::err;

namespace {
constexpr const char* kViewClosed = "the web view is closed";
constexpr const char* kDocumentGone = "the page that made the call has gone";
}  // namespace

// A page call's answer channel: WebKit's reply object and the JavaScript context to build
// the answer in. Answered at most once. It holds toolkit references, so it is used and
// released on the main thread only, until the backend lets go of the references as the loop
// ends (release()); after that the empty record may go on any thread. While it holds them it
// is listed in the backend's replies (found and taken out in constant time) and counts as
// one of its web view's pending calls until it is answered or dropped.
struct GtkBackend::Impl::Reply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::list<Reply*>* listed;  // the backend's replies, until release()
  std::list<Reply*>::iterator place;
  std::shared_ptr<std::size_t> pending;  // the web view's count, until answered or released
  std::thread::id main_thread = std::this_thread::get_id();
  bool answered = false;

  Reply(WebKitScriptMessageReply* r, JSCContext* c, std::list<Reply*>& replies,
        std::shared_ptr<std::size_t> view_pending)
      : reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))),
        listed(&replies),
        place(replies.insert(replies.end(), this)),
        pending(std::move(view_pending)) {
    ++*pending;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    VZ_CHECK(!reply || on_main_thread(), "a page call's reply is released off the main thread");
    release();
  }

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  void count_out() {
    if (!pending) return;
    --*pending;
    pending.reset();
  }

  void release() {
    if (!reply) return;
    count_out();
    listed->erase(place);
    listed = nullptr;
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    reply = nullptr;
    context = nullptr;
  }

  void answer(CallResult result) {
    VZ_CHECK(on_main_thread(), "a page call is answered off the main thread");
    if (answered || !reply) return;
    answered = true;
    count_out();
    if (!result) {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      return;
    }
    const std::string json = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* js = jsc_value_new_string(context, json.c_str());
    webkit_script_message_reply_return_value(reply, js);
    g_object_unref(js);
  }
};

// The calls of one web view on their way to the delegate, in arrival order. One check of the
// current document is in flight at a time; it covers the calls that had arrived when it was
// asked for, and the calls that came meanwhile wait for the next one.
struct GtkBackend::Impl::CallQueue {
  struct Call {
    PageCall call;
    std::string document;  // the calling document's name
  };
  std::shared_ptr<Impl*> impl;
  std::string label;
  std::deque<Call> waiting;
  std::deque<Call> checking;
  bool in_flight = false;

  CallQueue(std::shared_ptr<Impl*> owner, std::string view_label)
      : impl(std::move(owner)), label(std::move(view_label)) {}
};

gboolean GtkBackend::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                             WebKitScriptMessageReply* reply, gpointer data) {
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  View* view = impl ? impl->find_view(t->label) : nullptr;
  if (!view || impl->tearing_down) {
    webkit_script_message_reply_return_error_message(reply, kViewClosed);
    return TRUE;
  }
  // Refused before anything is read of it: a page that floods the bridge costs the main
  // thread one comparison per call beyond its share.
  if (*view->pending >= kMaxPendingCalls) {
    webkit_script_message_reply_return_error_message(reply, kTooManyPendingCalls);
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  auto message = read_bridge_message(text ? text : "");
  g_free(text);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return TRUE;
  }
  auto answer =
      std::make_shared<Reply>(reply, jsc_value_get_context(value), impl->replies, view->pending);
  PageCall call;
  call.webview_label = t->label;
  call.page_url = std::move(message->url);
  call.command = std::move(message->command);
  call.args = std::move(message->args);
  call.document = message->document;
  call.reply = [answer](CallResult result) { answer->answer(std::move(result)); };
  if (!view->calls) view->calls = std::make_shared<CallQueue>(impl->self, t->label);
  view->calls->waiting.push_back({std::move(call), std::move(message->document)});
  if (!view->calls->in_flight) impl->check_calls(view->calls);
  return TRUE;
}

void GtkBackend::Impl::check_calls(const std::shared_ptr<CallQueue>& queue) {
  View* view = find_view(queue->label);
  if (!view || view->calls != queue || tearing_down) {
    for (auto& waiting : queue->waiting) waiting.call.reply(err(std::string(kViewClosed)));
    queue->waiting.clear();
    return;
  }
  queue->checking.swap(queue->waiting);
  queue->in_flight = true;
  const std::string name = kDocumentGlobal;
  const std::string script = "typeof " + name + " === 'string' ? " + name + " : ''";
  webkit_web_view_evaluate_javascript(view->view, script.c_str(), -1, kBridgeWorld, nullptr,
                                      nullptr, on_document_checked,
                                      new std::weak_ptr<CallQueue>(queue));
}

void GtkBackend::Impl::on_document_checked(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<CallQueue>> weak(static_cast<std::weak_ptr<CallQueue>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // No answer (the page is between documents, or the world was never set up in it) names
  // no document, so every call it covers is refused.
  std::string current;
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    current = text ? text : "";
    g_free(text);
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);

  // Gone with its web view: the calls went with it.
  const std::shared_ptr<CallQueue> queue = weak->lock();
  if (!queue) return;
  std::deque<CallQueue::Call> checked;
  checked.swap(queue->checking);
  queue->in_flight = false;
  Impl* impl = *queue->impl;
  // The delegate may close the web view (or end the loop) while handling a call; the calls
  // after it are then refused.
  const auto live = [&] {
    if (!impl || impl->tearing_down) return false;
    View* view = impl->find_view(queue->label);
    return view && view->calls == queue;
  };
  for (auto& entry : checked) {
    if (!live()) {
      entry.call.reply(err(std::string(kViewClosed)));
    } else if (current.empty() || entry.document != current) {
      entry.call.reply(err(std::string(kDocumentGone)));
    } else {
      impl->delegate->on_page_call(std::move(entry.call));
    }
  }
  if (impl && !queue->waiting.empty()) impl->check_calls(queue);
}

void GtkBackend::Impl::release_replies() {
  while (!replies.empty()) replies.front()->release();
}

void GtkBackend::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* t = static_cast<Target*>(data);
  Impl* impl = t->get();
  if (!impl || impl->tearing_down || !impl->delegate || !impl->find_view(t->label)) return;
  impl->delegate->on_document_changed(t->label);
}

void GtkBackend::Impl::on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<std::size_t>> waiting(
      static_cast<std::shared_ptr<std::size_t>*>(data));
  --**waiting;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  // A page without a receiver (still loading, or not using the bridge) drops the message.
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
}

// The message goes through the bridge world, which hands it to the page's receiver only when
// it is the document the message is for: the check runs in the page itself, so a message
// sent while a navigation takes effect never reaches the document that follows.
support::Result<void, std::string> GtkBackend::Impl::deliver(const std::string& label,
                                                             const std::string& document,
                                                             const nlohmann::json& message) {
  const std::string kind = message.is_object() ? message.value("kind", "") : "";
  if (kind != "channel" && kind != "event") {
    return err("unknown bridge message kind: " + kind);
  }
  View* view = TRY(view_or_error(label));
  // Each message waits in this process until the page has run it: a page that does not
  // run them (busy, hung) is refused more until it catches up.
  if (*view->messages_waiting >= kMaxMessagesWaiting) {
    return err("too many messages waiting for webview: " + label);
  }
  const std::string json = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(json.c_str()));
  g_variant_builder_add(&builder, "{sv}", "expected", g_variant_new_string(document.c_str()));
  const std::string body = std::string("if (expected !== '' && window.") + kDocumentGlobal +
                           " !== expected) return;\n"
                           "document.dispatchEvent(new CustomEvent('" +
                           kDeliverEvent + "', { detail: message }));";
  // The call only reads the arguments and leaves their floating reference alone: taken
  // here and dropped after the call, or every message would stay in the heap for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  ++*view->messages_waiting;
  webkit_web_view_call_async_javascript_function(
      view->view, body.c_str(), -1, arguments, kBridgeWorld, nullptr, nullptr, on_delivered,
      new std::shared_ptr<std::size_t>(view->messages_waiting));
  g_variant_unref(arguments);
  return {};
}

}  // namespace host::gtk
