// "event": listeners registered by pages on the host side, and emit/emit_to between web
// views (events.h).
#include <cctype>
#include <cstdint>
#include <set>
#include <vector>

#include "host/core/events.h"
#include "host/core/plugins.h"
#include "support/sync.h"

namespace host::core {
namespace {

// A page's document, by its web view and its name there (PageCall::document).
using Document = std::pair<std::string, std::string>;

// One registration: its id from the shared counter, the event name, and the document that
// registered it.
struct Listener {
  std::uint32_t id;
  std::string event;
  Document document;
};

// Who listens to what: a listener belongs to the document that registered it and ends with
// it. Managed state of the application; any thread (locked).
class EventListeners {
 public:
  // When the lock is not granted, 0 is returned; ids start at 1, so the first registrations get 1,
  // 2, and so on.
  std::uint32_t add(std::string event, Document document) {
    auto guard = state_.lock();
    if (!guard) return 0;
    auto& s = **guard;
    const std::uint32_t id = s.next++;
    s.listeners.push_back(Listener{id, std::move(event), std::move(document)});
    return id;
  }

  // All three must match, so one document cannot remove another's listener by guessing its id; no
  // match removes nothing, silently.
  void remove(std::uint32_t id, const std::string& event, const Document& document) {
    auto guard = state_.lock();
    if (!guard) return;
    std::erase_if((*guard)->listeners, [&](const Listener& l) {
      return l.id == id && l.event == event && l.document == document;
    });
  }

  // Every listener of the web view's documents goes (the web view shows another one now, or
  // is gone).
  void forget_webview(const std::string& webview_label) {
    auto guard = state_.lock();
    if (!guard) return;
    std::erase_if((*guard)->listeners,
                  [&](const Listener& l) { return l.document.first == webview_label; });
  }

  // The documents with a listener for `event`, each once.
  std::set<Document> listening(const std::string& event) const {
    // A set, so a document with two listeners for "x" is delivered each "x" event once.
    std::set<Document> out;
    auto guard = state_.lock();
    if (!guard) return out;
    for (const auto& l : (*guard)->listeners)
      if (l.event == event) out.insert(l.document);
    return out;
  }

 private:
  struct State {
    std::uint32_t next = 1;
    std::vector<Listener> listeners;
  };
  mutable support::sync::Mutex<State> state_;
};

// Null when no EventListeners state is managed, as before the event plugin's setup; every caller
// checks.
std::shared_ptr<EventListeners> listeners_of(const AppHandle& app) {
  return app.try_state<EventListeners>();
}

void deliver(const AppHandle& app, EventListeners& listeners, const std::set<Document>& documents,
             const std::string& event, const nlohmann::json& payload) {
  // Each document is visited once, and a web view found missing is cleared of all its documents'
  // listeners.
  for (const auto& [label, document] : documents) {
    // A web view that has gone takes its listeners with it; the page of another document in
    // it never gets what was meant for this one.
    if (!app.get_webview(label)) {
      listeners.forget_webview(label);
      continue;
    }
    // The document name goes with the delivery, so a different document now in that web view does
    // not receive it.
    ignore_error(
        app.deliver(label, {{"kind", "event"}, {"event", event}, {"payload", payload}}, document),
        "a document that has gone is refused the event");
  }
}

std::string invalid_event_reason() {
  return "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
}

}  // namespace

// Letters, digits and `-`, `/`, `:`, `_` only: "window:close-1" passes, "" and "a b" fail; the
// char is taken as unsigned because isalnum is undefined for negative values other than EOF.
bool is_event_name(const std::string& event) {
  if (event.empty()) return false;
  for (unsigned char c : event)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

support::Result<void, std::string> emit(const AppHandle& app, const std::string& event,
                                        const nlohmann::json& payload) {
  // An invalid name is refused before any listener is looked up.
  if (!is_event_name(event)) return support::err(invalid_event_reason());
  auto listeners = listeners_of(app);
  // With no listener state there is no one to reach, which counts as success.
  if (!listeners) return {};
  deliver(app, *listeners, listeners->listening(event), event, payload);
  return {};
}

support::Result<void, std::string> emit_to(const AppHandle& app, const std::string& target,
                                           const std::string& event,
                                           const nlohmann::json& payload) {
  if (!is_event_name(event)) return support::err(invalid_event_reason());
  auto listeners = listeners_of(app);
  if (!listeners) return {};
  // A document is a target when its web view's label is `target` or its web view sits in the
  // window labelled `target`; a target "main" reaches web view "main" and every web view in window
  // "main".
  std::set<Document> targets;
  for (const auto& document : listeners->listening(event)) {
    const std::string& label = document.first;
    auto webview = app.get_webview(label);
    if (label == target || (webview && webview->window_label() == target)) targets.insert(document);
  }
  deliver(app, *listeners, targets, event, payload);
  return {};
}

namespace {

class EventPlugin final : public Plugin {
 public:
  std::string name() const override { return "event"; }

  // Listener state exists only from here on; listen before setup is refused.
  support::Result<void, std::string> setup(const AppHandle& app) override {
    app.manage(std::make_shared<EventListeners>());
    return {};
  }

  // A web view's listeners end when its document goes, whether closed, reloaded or navigated.
  void on_document_gone(const AppHandle& app, const std::string& webview_label) override {
    if (auto listeners = listeners_of(app)) listeners->forget_webview(webview_label);
  }

  bool invoke(Invoke call) override {
    const std::string& command = call.command();
    if (command == "listen") {
      call.resolver().respond(listen(call));
    } else if (command == "unlisten") {
      call.resolver().respond(unlisten(call));
    } else if (command == "emit") {
      call.resolver().respond(emit_command(call, std::nullopt));
    } else if (command == "emit_to") {
      // emit_to needs a string target; without one it is refused before the event is checked.
      auto target = call.string_arg("target");
      if (!target) {
        call.resolver().reject(target.error());
      } else {
        call.resolver().respond(emit_command(call, *target));
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  using Answer = support::Result<nlohmann::json, std::string>;

  static support::Result<std::string, std::string> event_arg(const Invoke& call) {
    auto event = TRY(call.string_arg("event"));
    if (!is_event_name(event))
      return support::err(call.invalid_args("event", invalid_event_reason()));
    return event;
  }

  static Answer listen(const Invoke& call) {
    auto event = TRY(event_arg(call));
    auto listeners = listeners_of(call.app());
    if (!listeners) return support::err(std::string("the event plugin is not set up"));
    // The id is the page's answer, which it passes back as "eventId" to unlisten.
    return listeners->add(event, {call.webview_label(), call.document()});
  }

  static Answer unlisten(const Invoke& call) {
    auto event = TRY(event_arg(call));
    // Unlisten answers null even when nothing matched or no listener state exists.
    auto id = TRY(call.arg<std::uint32_t>("eventId"));
    if (auto listeners = listeners_of(call.app()))
      listeners->remove(id, event, {call.webview_label(), call.document()});
    return nullptr;
  }

  static Answer emit_command(const Invoke& call, const std::optional<std::string>& target) {
    auto event = TRY(event_arg(call));
    const nlohmann::json payload = call.optional_value_arg("payload");
    auto sent =
        target ? emit_to(call.app(), *target, event, payload) : emit(call.app(), event, payload);
    if (!sent) return support::err(sent.error());
    return nullptr;
  }
};

}  // namespace

// Each call makes a new plugin, with no listener state until its setup runs.
std::unique_ptr<Plugin> event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace host::core
