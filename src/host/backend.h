// The interface between the host layer and a windowing backend (GTK in the application,
// headless in tests). Everything here speaks labels and plain structs; a backend owns its
// toolkit objects and never exposes them.
//
// Threading: a Backend is main-thread-only except post() and is_main_thread(), which any
// thread may call. The main thread is the thread that calls run(). BackendDelegate methods
// are called on the main thread.
//
// The page bridge (same for every backend). In each web view's main world, the backend
// defines `window.__HOST_IPC__` before any other script runs:
//   __HOST_IPC__.invoke(command, args) -> Promise: sends a PageCall; resolves with the
//       answer's JSON value, rejects with its error text (a string).
//   __HOST_IPC__.receive = function(message) {...}: set by the page API script; the backend
//       calls it for every Backend::deliver, in order. Messages are JSON objects:
//       {"kind": "channel", "id": <number>, "message": <any>}   an IPC channel message
//       {"kind": "event", "event": <string>, "payload": <any>}  a page event (emit_to)
// Commands are accepted from the top frame only. A call names its caller as the web view
// whose bridge received it and, in page_url, the URL of the top-frame document whose script
// made the call, as that document's URL was when it made it. Both come from where the page
// cannot set them, never from what the page sends, and page_url never names a load still
// pending. A call whose document has been replaced by the time the backend hands it on is
// refused, never reported under the new document.
// An IPC channel travels inside `args` as the string "__CHANNEL__:<id>".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app_context.h"
#include "host/types.h"
#include "support/result.h"

namespace host {

// The answer to a page's command call: a JSON value, or an error text that the page's
// Promise rejects with.
using CallResult = support::Result<nlohmann::json, std::string>;

// A command call made by a page through the bridge.
struct PageCall {
  std::string webview_label;  // the calling web view
  std::string page_url;       // the URL of the calling document (the top frame's)
  // Names the calling document among those its web view has shown: a navigation or a reload
  // brings a document with a new name. Empty when the backend cannot tell documents apart.
  std::string document;
  std::string command;  // the command key, e.g. "plugin:window-manager|add_tab"
  nlohmann::json args;  // always an object (an absent argument object is {})
  // Answers the call. Main thread only; call it exactly once. Escapes: the host may keep it
  // until the command's task has finished, but it may hold toolkit objects, so it is also
  // released on the main thread (backends check both), except after the loop has ended:
  // by then the backend has let go of what it held.
  std::function<void(CallResult)> reply;
};

// What the backend answers for an app-local URL ("app://localhost/<path>").
struct AppResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::uint8_t> body;
};

// Events from the backend to the host. All calls happen on the main thread.
class BackendDelegate {
 public:
  virtual ~BackendDelegate() = default;
  // The event loop has started; called once, from inside the loop.
  virtual void on_ready() = 0;
  // A close was asked for (by the user or by Backend::close_window). Return true to prevent
  // it; otherwise the backend destroys the window.
  virtual bool on_close_requested(const std::string& window_label) = 0;
  virtual void on_window_moved(const std::string& window_label, PhysicalPosition position) = 0;
  virtual void on_window_resized(const std::string& window_label, PhysicalSize size) = 0;
  // The native window is gone (its web views with it).
  virtual void on_window_destroyed(const std::string& window_label) = 0;
  virtual void on_page_call(PageCall call) = 0;
  virtual void on_menu_item(const std::string& id) = 0;
  // The user asked for the running application again (second launch).
  virtual void on_reopen() = 0;
  // The loop is ending; called once before run() returns. Posts still queued are dropped
  // after this returns.
  virtual void on_loop_ending() = 0;
  // An app-local request; `path` starts with "/". May be called on any thread.
  virtual std::optional<AppResponse> on_app_request(const std::string& path) = 0;
};

// A window as a page reads it. Sizes and positions in physical pixels; the inner ones are the
// content area's, the outer ones the window's with its frame.
struct WindowState {
  std::string title;
  double scale_factor = 1.0;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool decorated = true;
  bool always_on_top = false;
  bool minimizable = true;
  bool maximizable = true;
  bool closable = true;
  bool enabled = true;
  std::optional<std::string> theme;  // "light" or "dark"; unset when the desktop says neither
};

// A display attached to the desktop. Physical pixels in the desktop's coordinates.
struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  PhysicalPosition work_position;  // the area windows may use (panels left out)
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool primary = false;
};

struct BackendConfig {
  std::string identifier;    // the application identifier (used for the session-bus name)
  std::string product_name;  // the name users see (About, task bars)
  std::string version;
  // Given to every window that names no icon of its own.
  std::optional<Icon> default_window_icon;
  // Injected into every web view's main frame at document start, before its own scripts.
  std::vector<std::string> global_scripts;
  // Whether web views may open the web inspector (toggle_inspector); fixed for the run.
  bool inspector = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread until quit() is called. Fails before the loop
  // starts when the toolkit cannot start (no display). The host ends the loop (quit) when
  // the last window has been destroyed.
  virtual support::Result<void, std::string> run(BackendDelegate& delegate,
                                                 const BackendConfig& config) = 0;
  // Claims the application's identifier, before anything of the application is set up.
  // false: another instance of the application is running and was handed this launch (it
  // sees a reopen); the caller ends without running. run() claims by itself when this was
  // not called. A backend without instances always returns true.
  virtual support::Result<bool, std::string> claim_instance(const BackendConfig&) { return true; }
  virtual void quit() = 0;

  // Any thread. Queues `task` for the main thread. Returns false, dropping `task` without
  // running it, once the loop has ended (or when it can never start).
  virtual bool post(std::function<void()> task) = 0;
  // Any thread.
  virtual bool is_main_thread() const = 0;

  // Windows. A label names one window; creating a second window under a label fails.
  virtual support::Result<void, std::string> create_window(const WindowOptions& options) = 0;
  virtual void show_window(const std::string& label) = 0;
  virtual void hide_window(const std::string& label) = 0;
  // Asks the window to close: BackendDelegate::on_close_requested decides.
  virtual void close_window(const std::string& label) = 0;
  // Destroys the window and its web views without asking.
  virtual void destroy_window(const std::string& label) = 0;
  virtual support::Result<double, std::string> scale_factor(const std::string& label) = 0;
  virtual support::Result<PhysicalSize, std::string> inner_size(const std::string& label) = 0;
  virtual support::Result<WindowState, std::string> window_state(const std::string& label) = 0;
  // Window actions as the window system's own buttons would do them. A maximise or full
  // screen that changes the content area is reported through on_window_resized.
  virtual support::Result<void, std::string> minimize_window(const std::string& label) = 0;
  virtual support::Result<void, std::string> set_window_maximized(const std::string& label,
                                                                  bool maximized) = 0;
  virtual support::Result<void, std::string> set_window_fullscreen(const std::string& label,
                                                                   bool fullscreen) = 0;
  // Starts a window-system move of the window from the pointer button held now; fails when
  // no button is held.
  virtual support::Result<void, std::string> start_window_drag(const std::string& label) = 0;
  // The desktop's displays, the primary one flagged.
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual support::Result<PhysicalPosition, std::string> cursor_position() = 0;

  // Web views, children of a window, stacked in creation order (later ones on top).
  // Labels are unique across all windows.
  virtual support::Result<void, std::string> add_webview(const std::string& window_label,
                                                         const WebviewOptions& options) = 0;
  virtual support::Result<void, std::string> show_webview(const std::string& label) = 0;
  virtual support::Result<void, std::string> hide_webview(const std::string& label) = 0;
  virtual support::Result<void, std::string> set_webview_rect(const std::string& label,
                                                              LogicalRect rect) = 0;
  virtual support::Result<void, std::string> navigate_webview(const std::string& label,
                                                              const std::string& url) = 0;
  virtual support::Result<void, std::string> close_webview(const std::string& label) = 0;
  // The URL of the web view's top frame, as the backend last saw it.
  virtual support::Result<std::string, std::string> webview_url(const std::string& label) = 0;
  // Where the web view sits now, logical units in its window's content area (a view that
  // fills its window reports the content area).
  virtual support::Result<LogicalRect, std::string> webview_rect(const std::string& label) = 0;
  // Opens the web view's inspector, or closes it when open.
  virtual support::Result<void, std::string> toggle_inspector(const std::string& label) = 0;
  // Hands `message` to the page's bridge (window.__HOST_IPC__.receive(message)). Works for
  // hidden web views.
  virtual support::Result<void, std::string> deliver(const std::string& webview_label,
                                                     const nlohmann::json& message) = 0;

  // Replaces the menu bar; activated custom items go to BackendDelegate::on_menu_item.
  virtual void set_menu(const Menu& menu) = 0;
  // Shows `menu`'s items as a context menu over the window, at `position` (logical units in
  // the content area) or at the pointer. `on_chosen` gets the id of the custom item the user
  // activates; it is not called when the menu is dismissed. Escapes: kept until the menu
  // closes.
  virtual support::Result<void, std::string> popup_menu(
      const std::string& window_label, const Menu& menu, std::optional<LogicalPosition> position,
      std::function<void(const std::string& id)> on_chosen) = 0;

  // Desktop services.
  // Reads the clipboard's text and hands it to `done` later on the main thread (never from
  // a nested loop); nullopt when the clipboard holds no text. Escapes: `done` is kept until
  // the clipboard answers.
  virtual void read_clipboard_text(std::function<void(std::optional<std::string>)> done) = 0;
  virtual void write_clipboard_text(const std::string& text) = 0;
  // Opens `uri` with the desktop's default handler for it, or with the program `with` when
  // one is named, without waiting for it. Fails when nothing could be started.
  virtual support::Result<void, std::string> open_uri(const std::string& uri,
                                                      const std::optional<std::string>& with) = 0;
  // Shows the files (absolute paths) selected in the desktop's file manager; when no file
  // manager answers, opens the folder of the first one instead.
  virtual void reveal_items(const std::vector<std::string>& paths) = 0;
};

}  // namespace host
