// ManagedWindow: one application window made of tabs. A native window whose top 40 logical
// units hold the tab bar web view and whose remaining area holds one web view per tab. It
// owns its tabs in insertion order, its layout record (window::State) and the sending end of
// its tab-event stream; it offers the tab operations page commands use, produces the
// snapshot the layout persistence saves, forwards tab events to the global event channel
// and keeps its layout in step with the window's move, resize and close events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/app.h"
#include "host/runtime/broadcast.h"
#include "host/runtime/mpsc.h"
#include "plugin/window_manager/error.h"
#include "plugin/window_manager/models.h"
#include "plugin/window_manager/tab.h"
#include "support/result.h"
#include "support/sync.h"

namespace window_manager_plugin::window_manager::window {

using models::Url;

// Called when the window asks to close and when closing a tab leaves the window without
// an active tab or is asked to close its only tab. Shared by the window and its window-event
// handler; called with none of the window's locks held.
using CloseCallback = std::function<void()>;
using GlobalEventSender = host::runtime::mpsc::Sender<models::GlobalEvent>;

// Receives a subscription's tab events, on the thread that sent each one; returns false
// once its reader is gone, which ends the subscription. Must not wait for long.
using TabEventSink = host::runtime::broadcast::Sink<models::TabEvent>;

// Capacity of a window's tab-event stream.
inline constexpr std::size_t kTabEventCapacity = 100;

// The most tab-event subscriptions one page may hold at a time. Nothing ends a
// subscription but its page's document, so a page that subscribed again and again would
// otherwise take in more copies of every event for as long as it lives.
inline constexpr std::size_t kMaxSubscriptionsPerPage = 16;

// The window's layout record (logical units). The three flags keep their creation values.
using State = models::WindowLayout;

// Tabs by id in insertion order. Inserting a present id replaces that tab in its place.
class TabMap {
 public:
  using Entry = std::pair<std::string, std::unique_ptr<tab::Tab>>;

  // Returns the tab it replaced, if any.
  std::unique_ptr<tab::Tab> insert(std::unique_ptr<tab::Tab> tab);
  tab::Tab* find(std::string_view id) const;
  std::optional<std::size_t> position(std::string_view id) const;
  std::unique_ptr<tab::Tab> remove_at(std::size_t index);
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // Drops every tab, which closes their web views.
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

struct TestAccess;

// Shared: the window manager's window map holds one reference and a page command at work
// holds another; the last release destroys the native window. Any thread may call the
// methods (the layout and the tab map each have their own lock; the order is layout, then
// tab map, then a tab's URL lock). create() must not run on the main thread: it waits for it.
class ManagedWindow {
 public:
  // Builds the native window, its tabs (a tab that cannot be created is logged and
  // skipped) and the tab bar, starts the tab-event forwarder and registers the
  // window-event handler. The work runs on the blocking pool and this call waits for it.
  static support::Result<std::shared_ptr<ManagedWindow>, error::Error> create(
      host::AppHandle app, models::WindowConfig config, Url menu_url, Url tab_bar_url,
      std::uint16_t port, GlobalEventSender global_events, std::shared_ptr<CloseCallback> on_close);

  // Clears the tab map (closing the tabs' web views) and destroys the native window.
  ~ManagedWindow();
  ManagedWindow(const ManagedWindow&) = delete;
  ManagedWindow& operator=(const ManagedWindow&) = delete;

  const std::string& label() const { return label_; }
  const host::WindowHandle& native_window() const { return native_window_; }

  const host::WebviewHandle& tab_bar() const { return *tab_bar_; }
  std::uint16_t port() const { return port_; }

  // Appends a new tab, sends tabAdded and switches to it; returns its id.
  support::Result<std::string, error::Error> add_tab(models::TabConfig config);
  // Makes `id` the active tab (whether or not such a tab exists): hides the previous one,
  // shows the new one, sends activeTabChanged.
  support::Result<void, error::Error> switch_tab(const std::string& id);
  // Removes a tab; the only tab is never removed (the close callback is called instead).
  support::Result<void, error::Error> close_tab(const std::string& id);

  // Runs `op` on the tab `id` under the tab map's lock and returns what it returns.
  // LockError "tabs" when the map is unusable, TabNotFound when there is no such tab.
  template <typename F>
  auto with_tab(const std::string& id, F&& op)
      -> support::Result<std::invoke_result_t<F, tab::Tab&>, error::Error> {
    auto tabs = tabs_->lock();
    if (!tabs) return support::err(error::Error::lock_error("tabs"));
    tab::Tab* tab = (*tabs)->find(id);
    if (!tab) return support::err(error::Error::tab_not_found(id));
    if constexpr (std::is_void_v<std::invoke_result_t<F, tab::Tab&>>) {
      std::forward<F>(op)(*tab);
      return {};
    } else {
      return std::forward<F>(op)(*tab);
    }
  }

  // The window's snapshot for the layout file; tabs whose URL cannot be read are left out.
  support::Result<models::WindowSnapshot, error::Error> get_state() const;

  // A new subscription: first tabsInitialized (the tabs in map order, a tab whose URL
  // cannot be read listed as "about:blank", and the active id), then every event of the
  // stream from now on. The queue ends when the window and its tabs are gone; a
  // subscription whose queue reader is gone ends at its next event.
  support::Result<host::runtime::mpsc::Receiver<models::TabEvent>, error::Error>
  subscribe_tab_events() const;
  // The same subscription handed to `sink` directly: tabsInitialized at once on the
  // calling thread, then each event on the thread that sends it, until the sink returns
  // false or the window and its tabs are gone. Costs no thread. `live`, when given, says
  // whether the subscriber is still there: one that is not is dropped at the next
  // subscription, without waiting for an event. A `subscriber` (the subscribing page's web
  // view) holds at most kMaxSubscriptionsPerPage live subscriptions; one more is refused
  // with WindowError "Too many tab event subscriptions from <subscriber> (at most 16)".
  support::Result<void, error::Error> subscribe_tab_events(
      TabEventSink sink, host::runtime::broadcast::Liveness live = nullptr,
      const std::string& subscriber = {}) const;

 private:
  friend struct TestAccess;
  using StateLock = support::sync::Mutex<State>;
  using TabsLock = support::sync::Mutex<TabMap>;

  ManagedWindow(host::AppHandle app, host::WindowHandle native_window,
                std::shared_ptr<const host::WebviewHandle> tab_bar, std::string label, Url menu_url,
                std::shared_ptr<StateLock> state, std::shared_ptr<TabsLock> tabs,
                tab::TabEventSender tab_events, std::shared_ptr<CloseCallback> on_close,
                std::uint16_t port);

  static support::Result<host::WebviewHandle, error::Error> create_tabs_webviews(
      std::uint16_t port, const host::WindowHandle& window, const Url& tab_bar_url);
  // Attaches the sink that turns tab events into global events (no thread of its own).
  void forward_tab_events_to_global(GlobalEventSender global_events) const;
  // Registers the handler of close, move and resize events on the native window.
  void setup_event_listeners(GlobalEventSender global_events) const;

  host::WeakAppHandle app_;  // the application owns the window (through its managed state)
  host::WindowHandle native_window_;
  std::shared_ptr<const host::WebviewHandle> tab_bar_;  // shared (weakly) with the event handler
  std::string label_;
  Url menu_url_;
  std::shared_ptr<StateLock> state_;
  std::shared_ptr<TabsLock> tabs_;
  // Sending ends are internally locked; `mutable` lets const operations send and subscribe.
  mutable tab::TabEventSender tab_events_;
  // Live subscriptions per subscribing web view, shared with the subscriptions, each of
  // which gives its place back when the stream lets go of it.
  using SubscriberCounts = support::sync::Mutex<std::map<std::string, std::size_t>>;
  std::shared_ptr<SubscriberCounts> subscribers_ = std::make_shared<SubscriberCounts>();
  std::shared_ptr<CloseCallback> on_close_;
  std::uint16_t port_;
};

}  // namespace window_manager_plugin::window_manager::window
