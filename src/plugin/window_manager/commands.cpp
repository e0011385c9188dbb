#include "plugin/window_manager/commands.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "host/runtime/runtime.h"
#include "plugin/window_manager/app_handle_ext.h"
#include "plugin/window_manager/models.h"
#include "plugin/window_manager/tab.h"
#include "plugin/window_manager/window.h"
#include "plugin/window_manager/window_manager.h"
#include "support/check.h"
#include "support/log.h"
#include "support/url.h"

namespace window_manager_plugin::window_manager::commands {

namespace {

constexpr std::string_view kTarget = "window_manager_plugin::window_manager::commands";
constexpr char kFailedToReceive[] = "failed to receive message";

using WindowPtr = std::shared_ptr<window::ManagedWindow>;

Answer fail(std::string text) { return support::err(std::move(text)); }

// The calling window, or the page's answer for why it cannot be had: "window not found" or,
// when the window map cannot be locked, "failed to receive message".
support::Result<WindowPtr, std::string> calling_window(const host::AppHandle& app,
                                                       const host::WindowHandle& window) {
  auto found = AppHandleExt::window_manager(app)->get_window(window.label());
  if (!found) return support::err(found.error().into_host_error().text());
  return std::move(*found);
}

support::Result<models::Url, std::string> parse_url(const std::string& text) {
  auto url = models::Url::parse(text);
  if (!url) return support::err(std::string(kFailedToReceive));
  return std::move(*url);
}

// The debug form of a page event's payload: its compact JSON text ("null" for none).
std::string payload_debug_form(const nlohmann::json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Answer create_window(const host::AppHandle& app, const std::string& url) {
  support::log::info(kTarget, "Command: create_window with url: {}", url);
  auto parsed = TRY(parse_url(url));
  // Failures of the build are logged by the window manager; the page is told "ok" anyway.
  AppHandleExt::window_manager(app)->create_window(models::WindowConfig::create(std::move(parsed)));
  return nlohmann::json("ok");
}

Answer add_tab(const host::AppHandle& app, const host::WindowHandle& window,
               const std::string& url) {
  support::log::debug(kTarget, "Command: add_tab in window {}", window.label());
  WindowPtr target = TRY(calling_window(app, window));
  auto parsed = TRY(parse_url(url));
  auto id = target->add_tab(models::TabConfig::create(std::move(parsed)));
  if (!id) return fail("Failed to add tab: " + id.error().text());
  return nlohmann::json(std::move(*id));
}

Answer close_tab(const host::AppHandle& app, const host::WindowHandle& window,
                 const std::string& tab_id) {
  support::log::info(kTarget, "Command: close_tab {} in window {}", tab_id, window.label());
  WindowPtr target = TRY(calling_window(app, window));
  ignore_error(target->close_tab(tab_id), "the page is answered null whatever befell the tab");
  return nlohmann::json(nullptr);
}

Answer navigate(const host::AppHandle& app, const host::WindowHandle& window,
                const host::WebviewHandle& webview, const std::string& url) {
  support::log::debug(kTarget, "Command: navigate_tab {} in window {} to url: {}", webview.label(),
                      window.label(), url);
  WindowPtr target = TRY(calling_window(app, window));
  auto parsed = TRY(parse_url(url));
  auto reached =
      target->with_tab(webview.label(), [&](tab::Tab& tab) { return tab.navigate(parsed); });
  if (!reached) return fail("Failed to navigate tab: " + reached.error().text());
  ignore_error(std::move(*reached), "only reaching the tab is reported to the page");
  return nlohmann::json(nullptr);
}

Answer emit_to(const host::AppHandle& app, const host::WindowHandle& window,
               const std::string& tab_id, const std::string& event, const nlohmann::json& payload) {
  WindowPtr target = TRY(calling_window(app, window));
  auto label = target->with_tab(tab_id, [](tab::Tab& tab) { return tab.webview().label(); });
  if (!label) return fail("Failed to get webview label: " + label.error().text());
  support::log::debug(
      kTarget, "Command: emit_to tab {} in window {} event {}, payload: {}, webview_label: {}",
      tab_id, window.label(), event, payload_debug_form(payload), *label);
  auto emitted = app.emit_to(*label, event, payload);
  if (!emitted) return fail(emitted.error().text());
  return nlohmann::json(nullptr);
}

Answer switch_tab(const host::AppHandle& app, const host::WindowHandle& window,
                  const std::string& tab_id) {
  support::log::debug(kTarget, "Command: switch_tab {} in window {}", tab_id, window.label());
  WindowPtr target = TRY(calling_window(app, window));
  if (auto switched = target->switch_tab(tab_id); !switched) {
    return fail("Failed to switch tab: " + switched.error().text());
  }
  return nlohmann::json(nullptr);
}

Answer update_url(const host::AppHandle& app, const host::WebviewHandle& webview,
                  const host::WindowHandle& window, const std::string& url) {
  support::log::debug(kTarget, "Command: update_url in window {}", window.label());
  WindowPtr target = TRY(calling_window(app, window));
  auto parsed = TRY(parse_url(url));
  auto reached =
      target->with_tab(webview.label(), [&](tab::Tab& tab) { return tab.update_url(parsed); });
  if (!reached) return fail("Failed to update URL: " + reached.error().text());
  ignore_error(std::move(*reached),
               "a refused scheme or an unusable URL lock is not the page's answer");
  return nlohmann::json(nullptr);
}

Answer subscribe_to_tab_events(const host::AppHandle& app, const host::WindowHandle& window,
                               host::Channel on_event) {
  support::log::debug(kTarget, "Command: subscribe_to_tab_events for window {}", window.label());
  WindowPtr target = TRY(calling_window(app, window));
  // Each event goes to the page from the thread that sent it; no thread waits for events.
  // Once the page's web view is gone or shows another document (a reload, a navigation),
  // the channel refuses and the subscription ends: at its next event, or at the next
  // subscription to this window, whichever comes first.
  // A page holds a bounded number of subscriptions at a time (see ManagedWindow).
  auto live = [on_event] { return on_event.open(); };
  const std::string subscriber = on_event.webview_label();
  auto subscribed = target->subscribe_tab_events(
      [on_event = std::move(on_event)](const models::TabEvent& event) {
        return on_event.send(event.to_message()).has_value();
      },
      std::move(live), subscriber);
  if (!subscribed) return fail(subscribed.error().text());
  return nlohmann::json(nullptr);
}

namespace {

// The window that holds the calling web view, or "window not found".
support::Result<host::WindowHandle, std::string> window_of(const host::Invoke& call) {
  auto window = call.app().get_window(call.window_label());
  if (!window) return support::err(std::string("window not found"));
  return std::move(*window);
}

// The calling web view (its absence is answered "window not found", as for the window).
support::Result<host::WebviewHandle, std::string> webview_of(const host::Invoke& call) {
  auto webview = call.app().get_webview(call.webview_label());
  if (!webview) return support::err(std::string("window not found"));
  return std::move(*webview);
}

// Each entry reads the call's arguments by key, finds the calling window (and web view) and
// runs its body. create_window waits for the event loop, so it must run as a task.
constexpr Command kCommands[] = {
    {"create_window", Mode::Task,
     [](const host::Invoke& c) -> Answer {
       auto url = TRY(c.string_arg("url"));
       return create_window(c.app(), url);
     }},
    {"add_tab", Mode::Task,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto url = TRY(c.string_arg("url"));
       return add_tab(c.app(), window, url);
     }},
    {"close_tab", Mode::Task,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto tab_id = TRY(c.string_arg("tabId"));
       return close_tab(c.app(), window, tab_id);
     }},
    {"switch_tab", Mode::AtOnce,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto tab_id = TRY(c.string_arg("tabId"));
       return switch_tab(c.app(), window, tab_id);
     }},
    {"subscribe_to_tab_events", Mode::AtOnce,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto on_event = TRY(c.channel_arg("onEvent"));
       return subscribe_to_tab_events(c.app(), window, std::move(on_event));
     }},
    {"emit_to", Mode::Task,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto tab_id = TRY(c.string_arg("tabId"));
       auto event = TRY(c.string_arg("event"));
       return emit_to(c.app(), window, tab_id, event, c.optional_value_arg("payload"));
     }},
    {"navigate", Mode::Task,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto webview = TRY(webview_of(c));
       auto url = TRY(c.string_arg("url"));
       return navigate(c.app(), window, webview, url);
     }},
    {"update_url", Mode::AtOnce,
     [](const host::Invoke& c) -> Answer {
       auto window = TRY(window_of(c));
       auto webview = TRY(webview_of(c));
       auto url = TRY(c.string_arg("url"));
       return update_url(c.app(), webview, window, url);
     }},
};

}  // namespace

const Command* find(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

bool dispatch(host::Invoke call) {
  const Command* command = find(call.command());
  if (!command) return false;
  if (command->mode == Mode::Task) {
    const host::Resolver resolver = call.resolver();
    const host::AppHandle app = call.app();
    const std::string source = call.webview_label();
    auto started = app.run_command(source, [call = std::move(call), run = command->run] {
      call.resolver().respond(run(call));
    });
    // Out of threads: the page is told why, and the process goes on.
    if (!started) resolver.reject(started.error().text());
    return true;
  }
  call.resolver().respond(command->run(call));
  return true;
}

}  // namespace window_manager_plugin::window_manager::commands
