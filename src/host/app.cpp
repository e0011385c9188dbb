/*
 * Carries out the host's window, web view and application operations for code running on any
 * thread. Window and web view handles reach the shared application state through app_.lock() and
 * fail with kLoopEnded once it is gone. Each operation does one of three things: it runs work
 * directly on the main thread, posts it to the backend queue without waiting (dispatch,
 * post_always), or posts it and blocks for the result (on_main). The registry of window labels,
 * web-view-to-window links and web-view documents is locked per access and updated only after the
 * backend call succeeds. Exit and restart requests are kept in atomics that exit_request reads
 * back.
 */
#include "host/app.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <stop_token>

#include "host/app_inner.h"

namespace host {
namespace {

// Returned when the application state is gone, when the backend refuses a post, or when a waiting
// task is cut short.
const Error kLoopEnded{"the event loop is not running"};
// Returned by deliver when the web view no longer shows the document the caller named.
const Error kDocumentGone{"the page that made the call has gone"};

// Runs `fn` (returning HostResult<T>) on the main thread and waits for its result. The wait
// ends with kLoopEnded when the loop ends with the task still queued, and when the
// application asks its tasks to stop (the loop is over, or never ran): a task waiting here
// is then free to end.
template <typename T, typename F>
HostResult<T> on_main(const std::shared_ptr<AppInner>& app, F fn) {
  // On the main thread, fn runs inline. Posting it and then waiting would block the only thread
  // that can run the task.
  if (app->on_main_thread()) return fn();
  // The waiter owns the slot and with it `fn` (which may hold the application); the queued
  // task reaches it weakly, so a task left in the queue of a loop that never runs keeps
  // nothing alive once the waiter has gone.
  struct Slot {
    explicit Slot(F f) : fn(std::move(f)) {}
    F fn;
    std::promise<HostResult<T>> promise;
    // Makes settle take effect once: the first of a real result, a drop or a stop wins. A second
    // set_value on a std::promise would throw.
    std::atomic_flag settled;
    void settle(HostResult<T> result) {
      if (!settled.test_and_set()) promise.set_value(std::move(result));
    }
  };
  // This stack frame holds the only strong reference, so the slot lives exactly as long as the
  // waiter.
  auto slot = std::make_shared<Slot>(std::move(fn));
  auto future = slot->promise.get_future();
  const std::weak_ptr<Slot> weak = slot;
  // Settles the wait when the backend drops the task unrun (the loop ended with it queued).
  std::shared_ptr<void> on_drop(nullptr, [weak](void*) {
    if (auto s = weak.lock()) s->settle(support::err(kLoopEnded));
  });
  // When post refuses, the lambda and on_drop are destroyed at once. The future is never read, and
  // the error is returned directly.
  if (!app->backend->post([weak, on_drop = std::move(on_drop)] {
        // The lock fails only once the waiter has already returned, for example after a stop. In
        // that case fn is never run.
        if (auto s = weak.lock()) s->settle(s->fn());
      }))
    return support::err(kLoopEnded);
  // If the token is already stopped, the callback runs inside this constructor, so the wait below
  // returns at once. Capturing `slot` by reference is valid because on_stop is declared later and
  // destroyed first.
  std::stop_callback on_stop(app->tasks.stop_token(),
                             [&slot] { slot->settle(support::err(kLoopEnded)); });
  // Blocks until the task's result, a drop or a stop settles the promise.
  return future.get();
}

// Fire-and-forget message: carried out at once on the main thread, posted otherwise.
HostResult<void> dispatch(const std::shared_ptr<AppInner>& app,
                          std::function<support::Result<void, std::string>()> fn) {
  // Only on this path does a backend error reach the caller. Once posted, the caller gets success
  // and a later failure goes only to ignore_error.
  if (app->on_main_thread()) {
    auto r = fn();
    if (!r) return support::err(Error{r.error()});
    return {};
  }
  if (!app->backend->post([fn = std::move(fn)] {
        ignore_error(fn(), "a posted window message has no one to report to");
      }))
    return support::err(kLoopEnded);
  return {};
}

// Fire-and-forget message: always posted. Once the loop has ended there is nobody left to
// carry it out, and nobody waits for it.
void post_always(const std::shared_ptr<AppInner>& app, std::function<void()> fn) {
  // A refused post simply drops fn.
  [[maybe_unused]] bool posted = app->backend->post(std::move(fn));
}

HostResult<void> from_backend(support::Result<void, std::string> r) {
  if (!r) return support::err(Error{r.error()});
  return {};
}

// Uses the variable only when it is set and absolute (it starts with '/'). Otherwise it falls back
// to $HOME/fallback. For example, with XDG_CONFIG_HOME unset, HOME=/home/u and identifier "x", the
// result is /home/u/.config/x.
HostResult<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                          const std::string& identifier) {
  std::filesystem::path base;
  if (const char* v = std::getenv(variable); v && *v == '/') {
    base = v;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / fallback;
  } else {
    return support::err(Error{"unable to determine the home directory"});
  }
  return base / identifier;
}

}  // namespace

// ---- WindowHandle ----

HostResult<void> WindowHandle::show() const {
  // The lambda always returns success, so show fails only when the application is gone or the post
  // is refused.
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return dispatch(app, [app, label]() -> support::Result<void, std::string> {
    app->backend->show_window(label);
    return {};
  });
}

// Both a lost application and a refused post are ignored here.
void WindowHandle::hide() const {
  auto app = app_.lock();
  if (!app) return;
  auto label = label_;
  ignore_error(dispatch(app,
                        [app, label]() -> support::Result<void, std::string> {
                          app->backend->hide_window(label);
                          return {};
                        }),
               "window messages are fire-and-forget");
}

// Queued even when called on the main thread, so the window still exists when this returns.
void WindowHandle::close() const {
  auto app = app_.lock();
  if (!app) return;
  auto label = label_;
  post_always(app, [app, label] { app->backend->close_window(label); });
}

void WindowHandle::destroy() const {
  auto app = app_.lock();
  if (!app) return;
  auto label = label_;
  post_always(app, [app, label] { app->backend->destroy_window(label); });
}

HostResult<double> WindowHandle::scale_factor() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  // Blocks a caller on another thread until the main thread answers.
  return on_main<double>(app, [app, label]() -> HostResult<double> {
    auto r = app->backend->scale_factor(label);
    if (!r) return support::err(Error{r.error()});
    return *r;
  });
}

HostResult<PhysicalSize> WindowHandle::inner_size() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return on_main<PhysicalSize>(app, [app, label]() -> HostResult<PhysicalSize> {
    auto r = app->backend->inner_size(label);
    if (!r) return support::err(Error{r.error()});
    return *r;
  });
}

// Runs as one main-thread task. The registry is checked under its lock in the inner scope, and the
// lock is released before the backend call. It is locked again only to record the link after the
// backend succeeds.
HostResult<WebviewHandle> WindowHandle::add_child(WebviewOptions options) const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return on_main<WebviewHandle>(
      app, [app, label, options = std::move(options)]() -> HostResult<WebviewHandle> {
        {
          auto registry = app->registry.lock();
          if (!registry) return support::err(Error{"window registry unusable"});
          if (!(*registry)->windows.contains(label))
            return support::err(Error{"window not found: " + label});
          // Web view labels are unique across all windows, not just within this one.
          if ((*registry)->webview_window.contains(options.label))
            return support::err(
                Error{"a webview with label `" + options.label + "` already exists"});
        }
        TRY(from_backend(app->backend->add_webview(label, options)));
        if (auto registry = app->registry.lock())
          (*registry)->webview_window[options.label] = label;
        return WebviewHandle(app, options.label, label);
      });
}

// Appends the handler to the window's registry entry. If the window is not registered, the handler
// is silently dropped. When called off the main thread, the handler is added only once the posted
// task runs, so events before that moment are not seen.
void WindowHandle::on_window_event(std::function<void(const WindowEvent&)> handler) const {
  auto app = app_.lock();
  if (!app) return;
  auto label = label_;
  auto add = [app, label, handler = std::move(handler)]() mutable {
    auto registry = app->registry.lock();
    if (!registry) return;
    auto it = (*registry)->windows.find(label);
    if (it != (*registry)->windows.end()) it->second.handlers.push_back(std::move(handler));
  };
  if (app->on_main_thread()) {
    add();
  } else {
    post_always(app, std::move(add));
  }
}

// ---- WebviewHandle ----

HostResult<void> WebviewHandle::show() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  // Unlike WindowHandle::show, this returns the backend's error when called on the main thread.
  return dispatch(app, [app, label] { return app->backend->show_webview(label); });
}

HostResult<void> WebviewHandle::hide() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return dispatch(app, [app, label] { return app->backend->hide_webview(label); });
}

HostResult<void> WebviewHandle::focus() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return dispatch(app, [app, label] { return app->backend->focus_webview(label); });
}

HostResult<void> WebviewHandle::set_rect(LogicalRect rect) const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return dispatch(app, [app, label, rect] { return app->backend->set_webview_rect(label, rect); });
}

HostResult<void> WebviewHandle::navigate(const std::string& url) const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return dispatch(app, [app, label, url]() -> support::Result<void, std::string> {
    TRY(app->backend->navigate_webview(label, url));
    // The document that was there is gone, whatever the new one turns out to be.
    if (auto registry = app->registry.lock()) {
      auto it = (*registry)->webview_document.find(label);
      // Clearing keeps the key, so after a navigation shows_document matches only an empty
      // document until a new one is recorded.
      if (it != (*registry)->webview_document.end()) it->second.clear();
    }
    return {};
  });
}

// Always posted, so the registry entries disappear only once the loop runs the task.
HostResult<void> WebviewHandle::close() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  if (!app->backend->post([app, label] {
        bool known = false;
        if (auto registry = app->registry.lock()) {
          // The erase count shows whether the label was registered, so closing the same web view
          // twice calls forget_document only once.
          known = (*registry)->webview_window.erase(label) > 0;
          (*registry)->webview_document.erase(label);
        }
        if (known) forget_document(app, label);
        // Closes in the backend even when the label was unknown, and ignores the error.
        ignore_error(app->backend->close_webview(label), "closing a web view that is gone");
      }))
    return support::err(kLoopEnded);
  return {};
}

HostResult<std::string> WebviewHandle::url() const {
  auto app = app_.lock();
  if (!app) return support::err(kLoopEnded);
  auto label = label_;
  return on_main<std::string>(app, [app, label]() -> HostResult<std::string> {
    auto r = app->backend->webview_url(label);
    if (!r) return support::err(Error{r.error()});
    return *r;
  });
}

// ---- AppHandle ----

const Context& AppHandle::context() const { return inner_->context; }
const PackageInfo& AppHandle::package_info() const { return inner_->context.package_info; }

// The first value stored for a type wins. Returns false when one is already there or the state
// lock is unusable.
bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  auto state = inner_->state.lock();
  if (!state) return false;
  return (*state)->emplace(type, std::move(value)).second;
}

// Returns nullptr both for an unknown type and for an unusable state lock.
std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  auto state = inner_->state.lock();
  if (!state) return nullptr;
  auto it = (*state)->find(type);
  return it == (*state)->end() ? nullptr : it->second;
}

ResourceTable& AppHandle::resources() const { return inner_->resources; }

HostResult<std::filesystem::path> AppHandle::app_config_dir() const {
  return xdg_dir("XDG_CONFIG_HOME", ".config", inner_->context.identifier);
}

HostResult<std::filesystem::path> AppHandle::app_data_dir() const {
  return xdg_dir("XDG_DATA_HOME", ".local/share", inner_->context.identifier);
}

HostResult<std::filesystem::path> AppHandle::app_log_dir() const {
  // The log directory is the state directory plus "logs", for example
  // $HOME/.local/state/<identifier>/logs.
  auto dir = TRY(xdg_dir("XDG_STATE_HOME", ".local/state", inner_->context.identifier));
  return dir / "logs";
}

// Rejects a duplicate label before asking the backend, and registers the window only after the
// backend succeeds.
HostResult<WindowHandle> AppHandle::create_window(WindowOptions options) const {
  auto app = inner_;
  return on_main<WindowHandle>(
      app, [app, options = std::move(options)]() -> HostResult<WindowHandle> {
        {
          auto registry = app->registry.lock();
          if (!registry) return support::err(Error{"window registry unusable"});
          if ((*registry)->windows.contains(options.label))
            return support::err(
                Error{"a window with label `" + options.label + "` already exists"});
        }
        TRY(from_backend(app->backend->create_window(options)));
        // operator[] inserts a default window record with no event handlers.
        if (auto registry = app->registry.lock()) (*registry)->windows[options.label];
        return WindowHandle(app, options.label);
      });
}

// Runs as one main-thread task, so the nested create_window and add_child calls take the inline
// path of on_main. The web view takes the window's own label and fills it.
HostResult<WindowHandle> AppHandle::create_webview_window(WindowOptions options,
                                                          std::string url) const {
  auto app = inner_;
  return on_main<WindowHandle>(app,
                               [self = *this, options = std::move(options),
                                url = std::move(url)]() -> HostResult<WindowHandle> {
                                 auto window = TRY(self.create_window(options));
                                 WebviewOptions view;
                                 view.label = options.label;
                                 view.url = url;
                                 view.fill_window = true;
                                 view.background_color = options.background_color;
                                 if (auto child = window.add_child(std::move(view)); !child) {
                                   // destroy is posted, so the half-built window goes away only
                                   // after this task ends.
                                   window.destroy();
                                   return support::err(child.error());
                                 }
                                 return window;
                               });
}

// Reads only the registry and makes no backend call, so it answers from any thread without waiting
// on the loop.
std::optional<WindowHandle> AppHandle::get_window(const std::string& label) const {
  auto registry = inner_->registry.lock();
  if (!registry || !(*registry)->windows.contains(label)) return std::nullopt;
  return WindowHandle(inner_, label);
}

// The handle carries the label of the window that holds the web view.
std::optional<WebviewHandle> AppHandle::get_webview(const std::string& label) const {
  auto registry = inner_->registry.lock();
  if (!registry) return std::nullopt;
  auto it = (*registry)->webview_window.find(label);
  if (it == (*registry)->webview_window.end()) return std::nullopt;
  return WebviewHandle(inner_, label, it->second);
}

// Returns false for an unregistered web view. An empty `document` matches whatever is shown;
// otherwise it must equal the recorded document exactly.
bool AppInner::shows_document(const std::string& webview_label, const std::string& document) {
  auto locked = registry.lock();
  if (!locked || !(*locked)->webview_window.contains(webview_label)) return false;
  if (document.empty()) return true;
  auto it = (*locked)->webview_document.find(webview_label);
  return it != (*locked)->webview_document.end() && it->second == document;
}

// Releases the resources keyed by the web view label first, then tells each plugin in list order.
void forget_document(const std::shared_ptr<AppInner>& app, const std::string& webview_label) {
  app->resources.release(webview_label);
  const AppHandle handle(app);
  for (auto& plugin : app->plugins) plugin->on_document_gone(handle, webview_label);
}

bool AppHandle::shows_document(const std::string& webview_label,
                               const std::string& document) const {
  return inner_->shows_document(webview_label, document);
}

// Checks twice: an error goes straight to the caller before queuing, and the message is silently
// dropped if the check fails inside the posted task.
HostResult<void> AppHandle::deliver(const std::string& webview_label, nlohmann::json message,
                                    const std::string& document) const {
  if (!get_webview(webview_label))
    return support::err(Error{"webview not found: " + webview_label});
  if (!shows_document(webview_label, document)) return support::err(kDocumentGone);
  auto app = inner_;
  if (!app->backend->post([app, webview_label, document, message = std::move(message)] {
        // The document may have gone while the message waited; the backend checks once more
        // against what the web view shows when it hands the message over.
        if (!app->shows_document(webview_label, document)) return;
        ignore_error(app->backend->deliver(webview_label, document, message),
                     "the web view or its document went away after the message was queued, or its "
                     "page has too many messages still to take: this one is dropped");
      }))
    return support::err(kLoopEnded);
  return {};
}

HostResult<void> AppHandle::emit_to(const std::string& webview_label, const std::string& event,
                                    const nlohmann::json& payload,
                                    const std::string& document) const {
  // The message is {"kind": "event", "event": event, "payload": payload}.
  return deliver(webview_label, {{"kind", "event"}, {"event", event}, {"payload", payload}},
                 document);
}

// The handler and menu are stored before the bar is installed, so a menu event arriving right
// after it appears finds the handler.
void AppHandle::set_menu(Menu menu,
                         std::function<void(const AppHandle&, const std::string&)> handler) const {
  if (auto slot = inner_->menu_handler.lock()) **slot = std::move(handler);
  if (auto slot = inner_->menu.lock()) **slot = menu;
  auto app = inner_;
  // On the main thread the bar goes in at once: windows whose building is already queued
  // then measure it when they are built, instead of losing its height to it afterwards.
  if (app->on_main_thread()) {
    app->backend->set_menu(menu);
    return;
  }
  post_always(app, [app, menu = std::move(menu)] { app->backend->set_menu(menu); });
}

support::Result<void, runtime::SpawnError> AppHandle::spawn(
    std::string name, std::function<void(std::stop_token)> task) const {
  return inner_->tasks.spawn(std::move(name), std::move(task));
}

support::Result<void, runtime::SpawnError> AppHandle::run_command(
    const std::string& webview_label, std::function<void()> work) const {
  // Work is submitted under the web view label.
  return inner_->commands.submit(webview_label, std::move(work));
}

runtime::Spawner AppHandle::spawner() const {
  // Captures the application weakly, so a stored spawner does not keep it alive. Once the
  // application is gone, each spawn fails with ECANCELED.
  return [weak = std::weak_ptr<AppInner>(inner_)](
             std::string name,
             runtime::TaskSet::Task task) -> support::Result<void, runtime::SpawnError> {
    auto app = weak.lock();
    if (!app) return support::err(runtime::SpawnError{std::move(name), ECANCELED});
    return app->tasks.spawn(std::move(name), std::move(task));
  };
}

std::size_t AppHandle::running_tasks() const { return inner_->tasks.running(); }

bool AppHandle::run_on_main_thread(std::function<void()> task) const {
  // Returns false when the backend refuses the post, for example after the loop has ended.
  return inner_->backend->post(std::move(task));
}

std::stop_token AppHandle::stop_token() const { return inner_->tasks.stop_token(); }

bool AppHandle::is_main_thread() const { return inner_->on_main_thread(); }

void AppHandle::exit() const {
  auto app = inner_;
  // Posted even on the main thread, so quitting happens when the loop reaches this task.
  post_always(app, [app] { app->backend->quit(); });
}

void AppHandle::exit(int code) const {
  // The code is stored before quit is posted, so exit_request read after the loop ends sees it.
  inner_->exit_code = code;
  exit();
}

void AppHandle::restart() const {
  // Marks the restart before quitting, using the same path as exit().
  inner_->restart_requested = true;
  exit();
}

ExitRequest AppHandle::exit_request() const {
  // The two fields are loaded separately, not as one atomic snapshot.
  return ExitRequest{inner_->exit_code.load(), inner_->restart_requested.load()};
}

}  // namespace host
