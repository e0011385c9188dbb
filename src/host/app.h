// AppHandle: the running application as seen by plugins, tasks and the application's own
// code. Copyable and usable from any thread: managed state, standard directories, windows
// and web views by label, page events, menus, posting to the main thread and exit.
//
// Window and web view handles hold the application weakly: objects that the application
// owns (managed state, window event handlers) keep them without keeping the application
// alive. Once the application is gone, they fail with "the event loop is not running".
//
// Window and web view messages follow one rule: show, hide and geometry changes run at once
// on the main thread and are posted from any other thread; close and destroy are always
// posted. Operations that return a result (building a window or a web view, reading a
// window's scale factor or size) run on the main thread and the caller waits for them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <typeindex>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/app_context.h"
#include "host/error.h"
#include "host/resources.h"
#include "host/runtime/spawn_error.h"
#include "host/runtime/task_set.h"
#include "host/types.h"
#include "support/result.h"

namespace host {

class Backend;
struct AppInner;

template <typename T>
using HostResult = support::Result<T, Error>;

// Window events, delivered on the main thread to the handlers of that window.
struct CloseRequested {
  // Keeps the window open.
  void prevent_close() const { *prevented_ = true; }
  bool* prevented_;
};
struct Moved {
  PhysicalPosition position;
};
struct Resized {
  PhysicalSize size;
};
struct Destroyed {};
using WindowEvent = std::variant<CloseRequested, Moved, Resized, Destroyed>;

enum class RunEvent { Ready, Exit, Reopen };

// How the application asked to end: the process's exit code, and whether the application
// is to start again once its loop has ended.
struct ExitRequest {
  int code = 0;
  bool restart = false;
};

class WebviewHandle;

class WindowHandle {
 public:
  const std::string& label() const { return label_; }
  // Fails when the message cannot be sent (the event loop is not running).
  HostResult<void> show() const;
  void hide() const;
  void close() const;    // asks to close (handlers may prevent it); posted
  void destroy() const;  // destroys without asking; posted
  HostResult<double> scale_factor() const;
  HostResult<PhysicalSize> inner_size() const;
  // Adds a child web view at a logical rect; waits for the main thread.
  HostResult<WebviewHandle> add_child(WebviewOptions options) const;
  // Registers a handler for this window's events (main thread). Escapes: kept until the
  // window is destroyed.
  void on_window_event(std::function<void(const WindowEvent&)> handler) const;

 private:
  friend class AppHandle;
  WindowHandle(const std::shared_ptr<AppInner>& app, std::string label)
      : app_(app), label_(std::move(label)) {}
  std::weak_ptr<AppInner> app_;
  std::string label_;
};

class WebviewHandle {
 public:
  const std::string& label() const { return label_; }
  const std::string& window_label() const { return window_label_; }
  HostResult<void> show() const;
  HostResult<void> hide() const;
  HostResult<void> set_rect(LogicalRect rect) const;
  HostResult<void> navigate(const std::string& url) const;
  HostResult<void> close() const;  // posted
  HostResult<std::string> url() const;

 private:
  friend class AppHandle;
  friend class WindowHandle;
  WebviewHandle(const std::shared_ptr<AppInner>& app, std::string label, std::string window_label)
      : app_(app), label_(std::move(label)), window_label_(std::move(window_label)) {}
  std::weak_ptr<AppInner> app_;
  std::string label_;
  std::string window_label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppInner> inner) : inner_(std::move(inner)) {}

  const Context& context() const;
  const PackageInfo& package_info() const;

  // Managed state: one object per type, registered once, fetched by type.
  template <typename T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::move(value));
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // The application's table of objects that pages refer to by id (images, menus, ...).
  ResourceTable& resources() const;

  // Standard directories (XDG): config, data, and the log directory.
  HostResult<std::filesystem::path> app_config_dir() const;
  HostResult<std::filesystem::path> app_data_dir() const;
  HostResult<std::filesystem::path> app_log_dir() const;

  // Builds a native window; waits for the main thread.
  HostResult<WindowHandle> create_window(WindowOptions options) const;
  // A window with one web view that fills it, labelled like the window.
  HostResult<WindowHandle> create_webview_window(WindowOptions options, std::string url) const;
  std::optional<WindowHandle> get_window(const std::string& label) const;
  std::optional<WebviewHandle> get_webview(const std::string& label) const;
  // Whether the web view exists and still shows `document` (as named in PageCall::document;
  // an empty name stands for whatever the web view shows).
  bool shows_document(const std::string& webview_label, const std::string& document) const;

  // Sends a page event to one web view.
  HostResult<void> emit_to(const std::string& webview_label, const std::string& event,
                           const nlohmann::json& payload) const;
  // Hands a bridge message to one web view's page (posted to the main thread).
  HostResult<void> deliver(const std::string& webview_label, nlohmann::json message) const;

  // Replaces the menu bar: at once on the main thread, posted from any other. Escapes: the
  // handler is kept for the application's life.
  void set_menu(Menu menu, std::function<void(const AppHandle&, const std::string&)> handler) const;

  // Starts `task` as one of the application's tasks, on a thread of its own. When the
  // event loop has ended, the application asks every task to stop (through the token) and
  // waits for them to end before Builder::run returns: a task that runs for long waits
  // through the stop-aware waits of the runtime. Fails when no thread can be started, or
  // once the application's tasks were joined. Any thread.
  support::Result<void, runtime::SpawnError> spawn(std::string name,
                                                   std::function<void(std::stop_token)> task) const;
  // spawn() for code that starts tasks and knows no AppHandle. It holds the application
  // weakly (it may be kept by objects the application owns) and fails once it is gone.
  runtime::Spawner spawner() const;
  // Tasks of the application started and not yet ended.
  std::size_t running_tasks() const;

  // Queues `task` for the main thread; false when the loop has ended.
  bool run_on_main_thread(std::function<void()> task) const;
  bool is_main_thread() const;
  // Ends the event loop (the Exit run event follows).
  void exit() const;
  // The same, with `code` as the process's exit code.
  void exit(int code) const;
  // Ends the event loop the same way; the caller of Builder::run then starts the
  // application again (exit_request().restart).
  void restart() const;
  // What the last exit or restart asked for; {0, false} when nothing asked.
  ExitRequest exit_request() const;

  const std::shared_ptr<AppInner>& inner() const { return inner_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppInner> inner_;
};

// The application held weakly: for objects that the application owns (its managed state
// among them) and that need to reach it, without keeping it alive in a cycle. Copyable,
// any thread.
class WeakAppHandle {
 public:
  WeakAppHandle() = default;
  explicit WeakAppHandle(const AppHandle& app) : inner_(app.inner()) {}
  // The application while it exists; nullopt once it is gone.
  std::optional<AppHandle> lock() const {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return AppHandle(std::move(inner));
  }

 private:
  std::weak_ptr<AppInner> inner_;
};

}  // namespace host
