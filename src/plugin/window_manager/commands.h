// The bodies of the window manager's eight page commands. The plugin's dispatcher reads the
// arguments and calls a body; the answer is a JSON value or the error text the page's call
// rejects with. Every body but create_window acts on the window that holds the calling web
// view, found afresh in the window manager on each call.
//
// Threads: switch_tab, update_url and subscribe_to_tab_events run at once on the main
// thread; create_window, add_tab, close_tab, navigate and emit_to run as tasks on the
// runtime (create_window waits for the event loop to build the window, so it must never run
// on the main thread).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/backend.h"
#include "host/invoke.h"

namespace window_manager_plugin::window_manager::commands {

// A JSON value on success, the page's error text on failure.
using Answer = host::CallResult;

// Builds a window with one tab at `url`; "ok" whenever the URL parses.
Answer create_window(const host::AppHandle& app, const std::string& url);
// Adds a tab at `url` to the calling window and makes it active; the new tab's id.
Answer add_tab(const host::AppHandle& app, const host::WindowHandle& window,
               const std::string& url);
// Closes the tab `tab_id` of the calling window; null whatever befell the tab.
Answer close_tab(const host::AppHandle& app, const host::WindowHandle& window,
                 const std::string& tab_id);
// Loads `url` in the calling tab; null once the tab was found.
Answer navigate(const host::AppHandle& app, const host::WindowHandle& window,
                const host::WebviewHandle& webview, const std::string& url);
// Sends the page event `event` with `payload` (null for none) to the web view of the tab
// `tab_id` of the calling window; the host's answer to the emit.
Answer emit_to(const host::AppHandle& app, const host::WindowHandle& window,
               const std::string& tab_id, const std::string& event, const nlohmann::json& payload);
// Makes the tab `tab_id` of the calling window the active one; null.
Answer switch_tab(const host::AppHandle& app, const host::WindowHandle& window,
                  const std::string& tab_id);
// Records `url` as the calling tab's current URL; null once the tab was found.
Answer update_url(const host::AppHandle& app, const host::WebviewHandle& webview,
                  const host::WindowHandle& window, const std::string& url);
// Streams the calling window's tab events to the page through `on_event`, beginning with
// the list of its tabs; null. The relay task lives until the window's stream ends.
Answer subscribe_to_tab_events(const host::AppHandle& app, const host::WindowHandle& window,
                               host::Channel on_event);

// How a command runs: at once on the main thread, or as a task on the runtime.
enum class Mode { AtOnce, Task };

// One of the eight commands: its name (compared exactly), how it runs, and `run`, which reads
// the call's arguments by key, finds the calling window (and web view) and calls the body. A
// missing or ill-typed argument is answered with the host's invalid-args text and the body
// does not run.
struct Command {
  std::string_view name;
  Mode mode;
  Answer (*run)(const host::Invoke& call);
};

// The command named `name`, or null for any other name.
const Command* find(std::string_view name);

// Answers `call` when it names one of the eight commands, at once or from a task; false for
// any other name (the call is dropped unanswered and the host answers "Command … not found").
bool dispatch(host::Invoke call);

}  // namespace window_manager_plugin::window_manager::commands
