#include "host/headless/headless_backend.h"

#include <algorithm>
#include <cmath>

#include "host/main_thread.h"
#include "support/check.h"

namespace host::headless {

using support::err;

namespace {
// Each web view counts its documents. send_call stamps a call with this name and deliver compares
// the stamp, so a call made by a page from before a navigate or reload is told apart.
std::string document_name(std::uint64_t number) { return "document-" + std::to_string(number); }
}  // namespace

// Runs only once: after the loop has ended, ended_ stays set, so a second call is refused as well.
// The caller becomes the main thread, running_ wakes wait_until_running, and on_ready runs before
// the first queued task. Tasks posted before this call wait in the queue and run after on_ready.
support::Result<void, std::string> HeadlessBackend::run(BackendDelegate& delegate,
                                                        const BackendConfig& config) {
  {
    std::lock_guard lock(mutex_);
    if (running_ || ended_) return err(std::string("the event loop can run only once"));
    delegate_ = &delegate;
    config_ = config;
    main_thread_.store(std::this_thread::get_id());
    running_ = true;
  }
  changed_.notify_all();
  delegate.on_ready();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      // quit_ is checked before the queue, so tasks still queued when quit is called are not run.
      changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // The task runs without the lock, so it may post or call any other locked method on this
    // backend.
    task();
    // Wakes test threads waiting in wait_received or wait_until_running so they re-check what the
    // task changed.
    changed_.notify_all();
  }
  delegate.on_loop_ending();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    // ended_ is set under the lock, so a post racing with shutdown either lands in the queue being
    // dropped or is refused.
    ended_ = true;
    running_ = false;
    dropped.swap(queue_);
  }
  changed_.notify_all();
  dropped.clear();  // destroyed outside the lock: a task may own a promise someone waits on
  return {};
}

// Only sets a flag. The loop stops after the task now running returns. Called from on_ready, it
// stops the loop before any task runs.
void HeadlessBackend::quit() {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
}

// Accepted at any time before the loop ends, including before run starts. Returns false only once
// ended_ is set.
bool HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(task));
  }
  changed_.notify_all();
  return true;
}

// Always succeeds. It makes the caller the main thread, so main-thread-only calls may be made
// before run, which sets it again.
support::Result<bool, std::string> HeadlessBackend::claim_instance(const BackendConfig&) {
  main_thread_.store(std::this_thread::get_id());
  return true;
}

bool HeadlessBackend::is_main_thread() const {
  return main_thread_.load() == std::this_thread::get_id();
}

// Linear search that skips destroyed records, so a label can be reused after its window is
// destroyed. Callers hold mutex_. The pointer is good only until the next push_back into windows_.
WindowInfo* HeadlessBackend::find_window(const std::string& label) {
  for (auto& w : windows_)
    if (w.label == label && !w.destroyed) return &w;
  return nullptr;
}

WebviewInfo* HeadlessBackend::find_webview(const std::string& label) {
  for (auto& v : webviews_)
    if (v.label == label && !v.closed) return &v;
  return nullptr;
}

// Sizes are stored in physical pixels using default_scale_ at creation. For example, the 800x600
// default at scale 1.5 becomes 1200x900. Changing the default scale later leaves existing windows
// as they are.
support::Result<void, std::string> HeadlessBackend::create_window(const WindowOptions& options) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  if (find_window(options.label)) return err("a window labelled " + options.label + " exists");
  WindowInfo w;
  w.label = options.label;
  w.options = options;
  w.visible = options.visible;
  w.scale_factor = default_scale_;
  LogicalSize logical = options.inner_size.value_or(LogicalSize{800, 600});
  w.inner_size = {static_cast<std::uint32_t>(std::lround(logical.width * default_scale_)),
                  static_cast<std::uint32_t>(std::lround(logical.height * default_scale_))};
  if (options.position)
    w.position = {static_cast<std::int32_t>(std::lround(options.position->x * default_scale_)),
                  static_cast<std::int32_t>(std::lround(options.position->y * default_scale_))};
  windows_.push_back(std::move(w));
  return {};
}

void HeadlessBackend::show_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  if (auto* w = find_window(label)) w->visible = true;
}

void HeadlessBackend::hide_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  if (auto* w = find_window(label)) w->visible = false;
}

// The delegate is asked first, without the lock, so it may call back in. A true answer keeps the
// window; otherwise it is destroyed.
void HeadlessBackend::close_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  BackendDelegate* delegate;
  {
    std::lock_guard lock(mutex_);
    if (!find_window(label)) return;
    delegate = delegate_;
  }
  if (delegate && delegate->on_close_requested(label)) return;
  destroy_window(label);
}

// Marks the window hidden and destroyed and closes every view that belongs to it. The delegate
// hears of this only after the lock is released.
void HeadlessBackend::destroy_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  BackendDelegate* delegate;
  {
    std::lock_guard lock(mutex_);
    auto* w = find_window(label);
    if (!w) return;
    w->destroyed = true;
    w->visible = false;
    for (auto& v : webviews_)
      if (v.window_label == label) v.closed = true;
    delegate = delegate_;
  }
  if (delegate) delegate->on_window_destroyed(label);
}

support::Result<double, std::string> HeadlessBackend::scale_factor(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* w = find_window(label);
  if (!w) return err("window not found: " + label);
  return w->scale_factor;
}

support::Result<PhysicalSize, std::string> HeadlessBackend::inner_size(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* w = find_window(label);
  if (!w) return err("window not found: " + label);
  return w->inner_size;
}

support::Result<void, std::string> HeadlessBackend::add_webview(const std::string& window_label,
                                                                const WebviewOptions& options) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* w = find_window(window_label);
  if (!w) return err("window not found: " + window_label);
  if (find_webview(options.label)) return err("a webview labelled " + options.label + " exists");
  WebviewInfo v;
  v.label = options.label;
  v.window_label = window_label;
  v.url = options.url;
  v.fill_window = options.fill_window;
  v.rect = options.fill_window ? LogicalRect{{0, 0},
                                             {w->inner_size.width / w->scale_factor,
                                              w->inner_size.height / w->scale_factor}}
                               : options.rect;
  v.init_scripts = options.init_scripts;
  v.visible = options.visible;
  webviews_.push_back(std::move(v));
  return {};
}

support::Result<void, std::string> HeadlessBackend::show_webview(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  v->visible = true;
  return {};
}

support::Result<void, std::string> HeadlessBackend::hide_webview(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  v->visible = false;
  return {};
}

// Clears focus on every record of the same window, closed ones included, so at most one view of a
// window is focused.
support::Result<void, std::string> HeadlessBackend::focus_webview(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  for (auto& other : webviews_)
    if (other.window_label == v->window_label) other.focused = false;
  v->focused = true;
  return {};
}

support::Result<void, std::string> HeadlessBackend::set_webview_rect(const std::string& label,
                                                                     LogicalRect rect) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  v->rect = rect;
  return {};
}

support::Result<void, std::string> HeadlessBackend::navigate_webview(const std::string& label,
                                                                     const std::string& url) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  BackendDelegate* delegate;
  {
    std::lock_guard lock(mutex_);
    auto* v = find_webview(label);
    if (!v) return err("webview not found: " + label);
    v->url = url;
    // Bumping the counter makes calls stamped with the previous document name fail in deliver.
    ++v->document;
    delegate = delegate_;
  }
  // The new document is there at once in memory.
  if (delegate) delegate->on_document_changed(label);
  return {};
}

support::Result<void, std::string> HeadlessBackend::close_webview(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  // Only flagged: webview() and webviews_of still return the record.
  v->closed = true;
  return {};
}

support::Result<std::string, std::string> HeadlessBackend::webview_url(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  return v->url;
}

// A "channel" message reads id and message; an "event" message reads event and payload. Missing
// fields fall back to 0, "" or null. Any other kind, including a missing one, fails before the
// view is looked up.
support::Result<void, std::string> HeadlessBackend::deliver(const std::string& webview_label,
                                                            const std::string& document,
                                                            const nlohmann::json& message) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  Received item;
  const std::string kind = message.value("kind", "");
  if (kind == "channel") {
    item.kind = Received::Kind::Channel;
    item.channel_id = message.value("id", std::uint64_t{0});
    item.value = message.value("message", nlohmann::json());
  } else if (kind == "event") {
    item.kind = Received::Kind::Event;
    item.event = message.value("event", "");
    item.value = message.value("payload", nlohmann::json());
  } else {
    return err("unknown bridge message kind: " + kind);
  }
  {
    std::lock_guard lock(mutex_);
    auto* v = find_webview(webview_label);
    if (!v) return err("webview not found: " + webview_label);
    // An empty document skips the check; otherwise the stamp must match the view's current
    // document.
    if (!document.empty() && document != document_name(v->document))
      return err(std::string("the page that made the call has gone"));
  }
  // Called after the lock is released, because record takes the lock itself.
  record(webview_label, std::move(item));
  return {};
}

void HeadlessBackend::set_menu(const Menu& menu) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  menu_ = menu;
}

// ---- Window state and actions ----

namespace {

// Rounds each side to the nearest pixel; for example, {800, 600} at 1.25 becomes 1000x750.
PhysicalSize scaled(LogicalSize size, double scale) {
  return {static_cast<std::uint32_t>(std::lround(size.width * scale)),
          static_cast<std::uint32_t>(std::lround(size.height * scale))};
}

}  // namespace

support::Result<WindowState, std::string> HeadlessBackend::window_state(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* w = find_window(label);
  if (!w) return err("window not found: " + label);
  WindowState state;
  // A hidden title reads as empty. Having no frame, the outer size and position equal the inner
  // ones, and maximizable simply follows resizable.
  state.title = w->options.title_hidden ? "" : w->options.title;
  state.scale_factor = w->scale_factor;
  state.inner_size = w->inner_size;
  state.outer_size = w->inner_size;  // no frame in memory
  state.inner_position = w->position;
  state.outer_position = w->position;
  state.visible = w->visible;
  state.focused = w->focused;
  state.maximized = w->maximized;
  state.minimized = w->minimized;
  state.fullscreen = w->fullscreen;
  state.resizable = w->options.resizable;
  state.decorated = w->options.decorations;
  state.always_on_top = w->options.always_on_top;
  state.minimizable = w->options.minimizable;
  state.maximizable = w->options.resizable;
  state.theme = "light";
  return state;
}

support::Result<void, std::string> HeadlessBackend::minimize_window(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* w = find_window(label);
  if (!w) return err("window not found: " + label);
  // Minimising also drops focus. Nothing here clears minimized again, and no delegate event is
  // sent.
  w->minimized = true;
  w->focused = false;
  return {};
}

// Maximise and full screen: the window takes the work area or the whole display, and goes
// back to the size it had when both are off. A changed size is reported like a user's resize.
support::Result<void, std::string> HeadlessBackend::set_window_maximized(const std::string& label,
                                                                         bool maximized) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  PhysicalSize size;
  {
    std::lock_guard lock(mutex_);
    auto* w = find_window(label);
    if (!w) return err("window not found: " + label);
    // Asking for the current state is a no-op and reports no resize.
    if (w->maximized == maximized) return {};
    // The size is saved only when leaving the plain state, so toggling maximise while in full
    // screen keeps the size from before both.
    if (!w->maximized && !w->fullscreen) w->restored_size = w->inner_size;
    w->maximized = maximized;
    if (w->fullscreen) return {};  // full screen keeps its size until it ends
    // The maximised size is the monitor less the top panel, scaled by this window's factor.
    size = maximized
               ? scaled({kMonitorSize.width, kMonitorSize.height - kPanelHeight}, w->scale_factor)
               : w->restored_size;
  }
  // Posted: the new size and the delegate's resize event take effect when the loop runs the task,
  // not before this returns.
  inject_resized(label, size);
  return {};
}

support::Result<void, std::string> HeadlessBackend::set_window_fullscreen(const std::string& label,
                                                                          bool fullscreen) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  PhysicalSize size;
  {
    std::lock_guard lock(mutex_);
    auto* w = find_window(label);
    if (!w) return err("window not found: " + label);
    if (w->fullscreen == fullscreen) return {};
    if (!w->maximized && !w->fullscreen) w->restored_size = w->inner_size;
    w->fullscreen = fullscreen;
    // Leaving full screen returns to the maximised size if maximise is still on, else to the saved
    // size.
    if (fullscreen) {
      size = scaled(kMonitorSize, w->scale_factor);
    } else if (w->maximized) {
      size = scaled({kMonitorSize.width, kMonitorSize.height - kPanelHeight}, w->scale_factor);
    } else {
      size = w->restored_size;
    }
  }
  inject_resized(label, size);
  return {};
}

support::Result<void, std::string> HeadlessBackend::start_window_drag(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  if (!find_window(label)) return err("window not found: " + label);
  // Needs a prior set_pointer with the button held. The drag is only recorded, for drags().
  if (!button_held_) return err(std::string("no pointer button is held"));
  drags_.push_back(label);
  return {};
}

std::vector<MonitorInfo> HeadlessBackend::monitors() {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  MonitorInfo m;
  m.name = "headless";
  m.scale_factor = default_scale_;
  m.size = scaled(kMonitorSize, default_scale_);
  // One primary monitor whose work area starts below a top panel: y is the panel height times the
  // scale, and the height loses the same amount.
  m.work_position = {0, static_cast<std::int32_t>(std::lround(kPanelHeight * default_scale_))};
  m.work_size = scaled({kMonitorSize.width, kMonitorSize.height - kPanelHeight}, default_scale_);
  m.primary = true;
  return {m};
}

support::Result<PhysicalPosition, std::string> HeadlessBackend::cursor_position() {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  return pointer_;
}

support::Result<LogicalRect, std::string> HeadlessBackend::webview_rect(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  return v->rect;
}

support::Result<void, std::string> HeadlessBackend::toggle_inspector(const std::string& label) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  auto* v = find_webview(label);
  if (!v) return err("webview not found: " + label);
  v->inspector_open = !v->inspector_open;
  return {};
}

support::Result<void, std::string> HeadlessBackend::popup_menu(
    const std::string& window_label, const Menu& menu, std::optional<LogicalPosition> position,
    std::function<void(const std::string& id)> on_chosen) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  {
    std::lock_guard lock(mutex_);
    if (!find_window(window_label)) return err("window not found: " + window_label);
    // Opening a menu closes the one that was open, as a toolkit does.
    popup_ = PopupInfo{window_label, menu, position};
    popup_chosen_ = std::move(on_chosen);
  }
  changed_.notify_all();
  return {};
}

void HeadlessBackend::record(const std::string& webview_label, Received item) {
  {
    std::lock_guard lock(mutex_);
    // Appends and then wakes wait_received.
    received_[webview_label].push_back(std::move(item));
  }
  changed_.notify_all();
}

// ---- Test side ----

void HeadlessBackend::set_default_scale_factor(double factor) {
  // Affects monitors() and windows created afterwards only.
  std::lock_guard lock(mutex_);
  default_scale_ = factor;
}

void HeadlessBackend::set_scale_factor(const std::string& window_label, double factor) {
  std::lock_guard lock(mutex_);
  // Neither inner_size nor fill_window views are rescaled, and no event is sent.
  if (auto* w = find_window(window_label)) w->scale_factor = factor;
}

void HeadlessBackend::set_inner_size(const std::string& window_label, PhysicalSize size) {
  std::lock_guard lock(mutex_);
  // Unlike inject_resized, this sends no delegate event and leaves fill_window views as they are.
  if (auto* w = find_window(window_label)) w->inner_size = size;
}

// Simulates a page invoking a command. The returned future holds the answer or an error. Too many
// unanswered calls on one view, or a loop that has ended, resolve the future at once with an
// error.
std::future<CallResult> HeadlessBackend::send_call(const std::string& webview_label,
                                                   const std::string& page_url,
                                                   const std::string& command,
                                                   nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  PageCall call;
  call.webview_label = webview_label;
  call.page_url = page_url;
  call.command = command;
  call.args = std::move(args);
  {
    std::lock_guard lock(mutex_);
    // When the view is not open, the call keeps its default document.
    if (auto* v = find_webview(webview_label)) call.document = document_name(v->document);
    // The count is per view. At kMaxPendingCalls the call is refused without posting.
    if (pending_[webview_label] >= kMaxPendingCalls) {
      promise->set_value(err(std::string(kTooManyPendingCalls)));
      return future;
    }
    ++pending_[webview_label];
  }
  // The call counts as pending until its answer channel goes, answered or not.
  std::shared_ptr<void> pending(nullptr, [this, webview_label](void*) {
    std::lock_guard lock(mutex_);
    if (--pending_[webview_label] == 0) pending_.erase(webview_label);
  });
  // The answer is recorded before the promise is set, so a thread woken by the future already sees
  // it in received().
  call.reply = [this, promise, webview_label, pending = std::move(pending)](CallResult result) {
    VZ_CHECK(is_main_thread(), "a page call is answered off the main thread");
    Received item;
    item.kind = Received::Kind::Answer;
    if (result) {
      item.value = *result;
    } else {
      item.error = result.error();
    }
    record(webview_label, std::move(item));
    promise->set_value(std::move(result));
  };
  bool posted =
      post([this, call = std::move(call)]() mutable { delegate_->on_page_call(std::move(call)); });
  // A refused post destroys the call and its reply, which also releases the pending count.
  if (!posted) promise->set_value(err(std::string("the event loop is not running")));
  return future;
}

// The counter is bumped at once under the lock, so send_call stamps the new name from here on,
// while the delegate is told on the loop thread.
void HeadlessBackend::reload(const std::string& webview_label) {
  {
    std::lock_guard lock(mutex_);
    auto* v = find_webview(webview_label);
    if (!v) return;
    ++v->document;
  }
  // Calls sent from now on come from the new document; the host hears of it first.
  post([this, webview_label] { delegate_->on_document_changed(webview_label); });
}

void HeadlessBackend::inject_close_requested(const std::string& window_label) {
  // Goes through close_window on the loop, so the delegate can still keep the window.
  post([this, window_label] { close_window(window_label); });
}

void HeadlessBackend::inject_moved(const std::string& window_label, PhysicalPosition position) {
  // The position is stored when the task runs. If the window is gone by then, the delegate is not
  // told.
  post([this, window_label, position] {
    {
      std::lock_guard lock(mutex_);
      auto* w = find_window(window_label);
      if (!w) return;
      w->position = position;
    }
    delegate_->on_window_moved(window_label, position);
  });
}

void HeadlessBackend::inject_resized(const std::string& window_label, PhysicalSize size) {
  post([this, window_label, size] {
    {
      std::lock_guard lock(mutex_);
      auto* w = find_window(window_label);
      if (!w) return;
      w->inner_size = size;
      for (auto& v : webviews_)
        if (v.window_label == window_label && !v.closed && v.fill_window)
          v.rect.size = {size.width / w->scale_factor, size.height / w->scale_factor};
    }
    delegate_->on_window_resized(window_label, size);
  });
}

void HeadlessBackend::inject_reopen() {
  post([this] { delegate_->on_reopen(); });
}

void HeadlessBackend::inject_menu_item(const std::string& id) {
  post([this, id] { delegate_->on_menu_item(id); });
}

// start_window_drag succeeds only while button_held is true.
void HeadlessBackend::set_pointer(PhysicalPosition position, bool button_held) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
  button_held_ = button_held;
}

std::optional<PopupInfo> HeadlessBackend::popup() const {
  std::lock_guard lock(mutex_);
  return popup_;
}

namespace {

// Recursive. Disabled items, and everything under a disabled submenu, do not count, so
// choose_popup_item cannot pick them.
bool has_custom_item(const std::vector<MenuItem>& items, const std::string& id) {
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Custom && item.id == id && item.enabled) return true;
    if (item.kind == MenuItem::Kind::Submenu && item.enabled && has_custom_item(item.children, id))
      return true;
  }
  return false;
}

}  // namespace

// Closes the popup and takes its callback under the lock, then runs the callback on the loop
// thread. Returns false when no popup is open, the item cannot be chosen, or the loop has ended.
bool HeadlessBackend::choose_popup_item(const std::string& id) {
  std::function<void(const std::string&)> chosen;
  {
    std::lock_guard lock(mutex_);
    if (!popup_ || !has_custom_item(popup_->menu.items, id)) return false;
    popup_.reset();
    chosen = std::move(popup_chosen_);
    popup_chosen_ = nullptr;
  }
  return post([chosen = std::move(chosen), id] { chosen(id); });
}

std::vector<std::string> HeadlessBackend::drags() const {
  std::lock_guard lock(mutex_);
  return drags_;
}

// Because the queue is FIFO, true means every task posted before this one has run. It returns
// false when the loop has ended, on timeout, or when the task was dropped unrun.
bool HeadlessBackend::sync(std::chrono::milliseconds timeout) {
  // Only the task owns the promise: a task dropped unrun at the loop's end breaks it, which
  // ends the wait at once instead of at the timeout.
  std::promise<void> done;
  auto future = done.get_future();
  if (!post([done = std::make_shared<std::promise<void>>(std::move(done))] { done->set_value(); }))
    return false;
  if (future.wait_for(timeout) != std::future_status::ready) return false;
  try {
    future.get();
  } catch (const std::future_error&) {
    return false;
  }
  return true;
}

bool HeadlessBackend::wait_until_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // False both on timeout and when the loop has already ended.
  return changed_.wait_for(lock, timeout, [&] { return running_ || ended_; }) && running_;
}

bool HeadlessBackend::has_ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::vector<Received> HeadlessBackend::received(const std::string& webview_label) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(webview_label);
  return it == received_.end() ? std::vector<Received>{} : it->second;
}

// Returns whatever has arrived by the timeout, which may be fewer than count, so callers check the
// size.
std::vector<Received> HeadlessBackend::wait_received(const std::string& webview_label,
                                                     std::size_t count,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    auto it = received_.find(webview_label);
    return it != received_.end() && it->second.size() >= count;
  });
  auto it = received_.find(webview_label);
  return it == received_.end() ? std::vector<Received>{} : it->second;
}

std::optional<WindowInfo> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  // The live window under this label, else the last destroyed one.
  const WindowInfo* found = nullptr;
  for (const auto& w : windows_)
    if (w.label == label && (!found || found->destroyed)) found = &w;
  if (!found) return std::nullopt;
  return *found;
}

std::vector<WindowInfo> HeadlessBackend::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::optional<WebviewInfo> HeadlessBackend::webview(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const WebviewInfo* found = nullptr;
  // Same choice as window(): an open view wins, else the last closed one.
  for (const auto& v : webviews_)
    if (v.label == label && (!found || found->closed)) found = &v;
  if (!found) return std::nullopt;
  return *found;
}

std::vector<WebviewInfo> HeadlessBackend::webviews_of(const std::string& window_label) const {
  std::lock_guard lock(mutex_);
  std::vector<WebviewInfo> out;
  // Closed views are included.
  for (const auto& v : webviews_)
    if (v.window_label == window_label) out.push_back(v);
  return out;
}

std::optional<Menu> HeadlessBackend::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

BackendConfig HeadlessBackend::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void HeadlessBackend::read_clipboard_text(std::function<void(std::optional<std::string>)> done) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  // Answered from the queue, as a desktop clipboard answers from a later loop turn.
  post([this, done = std::move(done)] { done(clipboard_text()); });
}

void HeadlessBackend::write_clipboard_text(const std::string& text) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  clipboard_ = text;
}

support::Result<void, std::string> HeadlessBackend::open_uri(
    const std::string& uri, const std::optional<std::string>& with) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  // Only recorded for opened(); this always succeeds.
  opened_.emplace_back(uri, with);
  return {};
}

void HeadlessBackend::reveal_items(const std::vector<std::string>& paths) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  std::lock_guard lock(mutex_);
  revealed_.push_back(paths);
}

std::optional<std::string> HeadlessBackend::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

std::vector<std::pair<std::string, std::optional<std::string>>> HeadlessBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::vector<std::string>> HeadlessBackend::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

}  // namespace host::headless
