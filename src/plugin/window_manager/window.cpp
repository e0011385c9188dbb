#include "plugin/window_manager/window.h"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <variant>

#include "host/main_thread.h"
#include "host/runtime/runtime.h"
#include "plugin/window_manager/detail/geometry.h"
#include "support/check.h"
#include "support/log.h"
#include "support/uuid.h"

namespace window_manager_plugin::window_manager::window {
namespace {

constexpr std::string_view kTarget = "window_manager_plugin::window_manager::window";

using error::Error;
using models::GlobalEvent;
using models::TabEvent;
using support::err;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The global event a tab event stands for; none for tabsInitialized.
std::optional<GlobalEvent> to_global(const std::string& window_id, TabEvent event) {
  return std::visit(
      Overloaded{
          [&](TabEvent::TabAdded& e) -> std::optional<GlobalEvent> {
            return GlobalEvent{
                GlobalEvent::TabAdded{window_id, std::move(e.tab_id), std::move(e.url)}};
          },
          [&](TabEvent::TabClosed& e) -> std::optional<GlobalEvent> {
            return GlobalEvent{GlobalEvent::TabClosed{window_id, std::move(e.tab_id)}};
          },
          [&](TabEvent::ActiveTabChanged& e) -> std::optional<GlobalEvent> {
            return GlobalEvent{
                GlobalEvent::ActiveTabChanged{window_id, std::move(e.active_tab_id)}};
          },
          [&](TabEvent::UrlChanged& e) -> std::optional<GlobalEvent> {
            return GlobalEvent{
                GlobalEvent::UrlChanged{window_id, std::move(e.tab_id), std::move(e.url)}};
          },
          [](TabEvent::TabsInitialized&) -> std::optional<GlobalEvent> { return std::nullopt; },
      },
      event.value);
}

void send_tab_event(tab::TabEventSender& sender, TabEvent event) {
  ignore_error(sender.send(std::move(event)), "a tab event with no listener is dropped");
}

void hide_quietly(const tab::Tab& tab) {
  ignore_error(tab.webview().hide(), "a tab that cannot be hidden stays as it is");
}

// The tab a freshly built window shows: its active tab, or the last one when the active
// tab names none of them (0 when there are no tabs).
std::size_t shown_tab_index(const std::vector<models::TabConfig>& configs,
                            const std::string& active_tab_id) {
  for (std::size_t i = 0; i < configs.size(); ++i)
    if (configs[i].id == active_tab_id) return i;
  return configs.empty() ? 0 : configs.size() - 1;
}

}  // namespace

// ---- TabMap ----

std::unique_ptr<tab::Tab> TabMap::insert(std::unique_ptr<tab::Tab> tab) {
  if (auto at = position(tab->id())) return std::exchange(entries_[*at].second, std::move(tab));
  std::string id = tab->id();
  entries_.emplace_back(std::move(id), std::move(tab));
  return nullptr;
}

tab::Tab* TabMap::find(std::string_view id) const {
  auto at = position(id);
  return at ? entries_[*at].second.get() : nullptr;
}

std::optional<std::size_t> TabMap::position(std::string_view id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == id) return i;
  return std::nullopt;
}

std::unique_ptr<tab::Tab> TabMap::remove_at(std::size_t index) {
  auto tab = std::move(entries_[index].second);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  return tab;
}

// ---- ManagedWindow ----

ManagedWindow::ManagedWindow(host::AppHandle app, host::WindowHandle native_window,
                             std::shared_ptr<const host::WebviewHandle> tab_bar, std::string label,
                             Url menu_url, std::shared_ptr<StateLock> state,
                             std::shared_ptr<TabsLock> tabs, tab::TabEventSender tab_events,
                             std::shared_ptr<CloseCallback> on_close, std::uint16_t port)
    : app_(app),
      native_window_(std::move(native_window)),
      tab_bar_(std::move(tab_bar)),
      label_(std::move(label)),
      menu_url_(std::move(menu_url)),
      state_(std::move(state)),
      tabs_(std::move(tabs)),
      tab_events_(std::move(tab_events)),
      on_close_(std::move(on_close)),
      port_(port) {}

support::Result<std::shared_ptr<ManagedWindow>, Error> ManagedWindow::create(
    host::AppHandle app, models::WindowConfig config, Url menu_url, Url tab_bar_url,
    std::uint16_t port, GlobalEventSender global_events, std::shared_ptr<CloseCallback> on_close) {
  VZ_NEVER_ON_MAIN_THREAD(app.is_main_thread());
  support::log::debug(kTarget, "Creating window: {}", config.id);
  auto build = [app = std::move(app), config = std::move(config), menu_url = std::move(menu_url),
                tab_bar_url = std::move(tab_bar_url), port,
                global_events = std::move(global_events),
                on_close = std::move(
                    on_close)]() mutable -> support::Result<std::shared_ptr<ManagedWindow>, Error> {
    auto native = app.create_window(host::WindowOptions{
        .label = config.id,
        .title = config.id,
        .inner_size = host::LogicalSize{static_cast<double>(config.layout.width),
                                        static_cast<double>(config.layout.height)},
        .position = host::LogicalPosition{static_cast<double>(config.layout.x),
                                          static_cast<double>(config.layout.y)},
        .maximized = config.layout.maximized,
        .visible = config.layout.visible,
        .fullscreen = config.layout.fullscreen,
        .decorations = true,
        .title_hidden = true,
        .overlay_title_bar = true,
    });
    if (!native) return err(Error::host(std::move(native).error()));

    auto state = std::make_shared<StateLock>(config.layout);
    // The first receiver is not needed: listeners subscribe when they start.
    tab::TabEventSender tab_events =
        host::runtime::broadcast::channel<TabEvent>(kTabEventCapacity).first;
    // Every tab navigates as it is made; the one on show is made first and the others hidden
    // from the start, so its page loads ahead of theirs and they are never drawn. The tab
    // order is kept.
    std::vector<models::TabConfig> configs = config.tabs();
    std::vector<std::unique_ptr<tab::Tab>> made(configs.size());
    const std::size_t shown = shown_tab_index(configs, config.layout.active_tab_id);
    std::vector<std::size_t> order;
    if (shown < configs.size()) order.push_back(shown);
    for (std::size_t i = 0; i < configs.size(); ++i)
      if (i != shown) order.push_back(i);
    const std::string shown_id = shown < configs.size() ? configs[shown].id : std::string();
    for (std::size_t i : order) {
      const std::string id = configs[i].id;
      auto tab =
          tab::Tab::create(*native, menu_url, std::move(configs[i]), tab_events, port, i == shown);
      if (!tab) {
        support::log::warn(kTarget, "Failed to create tab {}: {}", id, tab.error().text());
        continue;
      }
      made[i] = *std::move(tab);
    }
    TabMap built;
    for (auto& tab : made)
      if (tab) built.insert(std::move(tab));
    // The tab meant to show could not be made: the last one made shows instead. The tab on
    // show has the keys, not the tab bar.
    if (!built.find(shown_id) && built.size() > 0) {
      ignore_error(built.entries().back().second->webview().show(),
                   "a tab that cannot be shown stays hidden");
      built.entries().back().second->focus();
    } else if (auto* tab = built.find(shown_id)) {
      tab->focus();
    }
    auto tabs = std::make_shared<TabsLock>(std::move(built));

    auto tab_bar = TRY(create_tabs_webviews(port, *native, tab_bar_url));

    auto shared_bar = std::make_shared<const host::WebviewHandle>(std::move(tab_bar));
    std::shared_ptr<ManagedWindow> window(new ManagedWindow(
        app, *native, std::move(shared_bar), config.id, std::move(menu_url), std::move(state),
        std::move(tabs), std::move(tab_events), std::move(on_close), port));
    window->forward_tab_events_to_global(global_events);
    window->setup_event_listeners(std::move(global_events));
    return window;
  };

  try {
    return host::runtime::block_on(host::runtime::spawn_blocking(std::move(build)));
  } catch (const std::exception& e) {
    return err(
        Error::host(host::Error{std::string("building the window ended abruptly: ") + e.what()}));
  } catch (...) {
    return err(Error::host(host::Error{"building the window ended abruptly"}));
  }
}

ManagedWindow::~ManagedWindow() {
  support::log::debug(kTarget, "Dropping ManagedWindow: {}", label_);
  if (auto tabs = tabs_->lock()) (*tabs)->clear();
  // Once the application is gone, so is its backend with every native window.
  auto app = app_.lock();
  if (!app) return;
  auto native = native_window_;
  if (!app->run_on_main_thread([native] { native.destroy(); }))
    support::log::warn(kTarget, "Failed to close window {}: the event loop is not running", label_);
}

support::Result<host::WebviewHandle, Error> ManagedWindow::create_tabs_webviews(
    std::uint16_t port, const host::WindowHandle& window, const Url& tab_bar_url) {
  Url url = tab_bar_url;
  if (port != 0) {
    if (auto replaced = tab::replace_port(tab_bar_url, port)) url = *std::move(replaced);
  }
  support::log::debug(kTarget, "Parsed bezel URL: {} {}", url.href(), port);
  const double scale = window.scale_factor().value_or(1.0);
  const host::PhysicalSize physical = window.inner_size().value_or(host::PhysicalSize{0, 0});
  auto bar = window.add_child(host::WebviewOptions{
      .label = support::uuid::new_v4(),
      .url = url.href(),
      .rect = detail::tab_bar_rect(detail::truncated_logical_u32(physical.width, scale)),
  });
  if (!bar) return err(Error::host(std::move(bar).error()));
  return *std::move(bar);
}

support::Result<std::string, Error> ManagedWindow::add_tab(models::TabConfig config) {
  support::log::debug(kTarget, "Adding tab with URL: {} to window {}", config.url.href(), label_);
  auto tab = TRY(tab::Tab::create(native_window_, menu_url_, config, tab_events_, port_));
  {
    auto tabs = tabs_->lock();
    if (!tabs) return err(Error::lock_error("tabs"));
    // A tab with the same id is replaced in its place and dropped, closing its web view.
    (*tabs)->insert(std::move(tab));
  }
  send_tab_event(tab_events_, TabEvent{TabEvent::TabAdded{config.id, config.url}});
  TRY(switch_tab(config.id));
  support::log::debug(kTarget, "Added tab {} to window {}", config.id, label_);
  return config.id;
}

support::Result<void, Error> ManagedWindow::switch_tab(const std::string& id) {
  std::string previous;
  {
    auto state = state_->lock();
    if (!state) return err(Error::lock_error("state"));
    // An id that names no tab (a stale one, a tab closed meanwhile) changes nothing: no tab is
    // hidden, nothing is recorded and no event sent, so nothing is saved.
    if (auto tabs = tabs_->lock(); tabs && !(*tabs)->find(id)) {
      support::log::debug(kTarget, "Not switching to tab {}: no such tab", id);
      return {};
    }
    previous = std::exchange((*state)->active_tab_id, id);
  }
  if (auto tabs = tabs_->lock()) {
    if (auto* tab = (*tabs)->find(previous)) tab->hide();
    if (auto* tab = (*tabs)->find(id)) {
      // Only the predecessor is visible when the window keeps to one visible tab; a window
      // whose active tab named none of its tabs has another one showing.
      for (const auto& [other_id, other] : (*tabs)->entries())
        if (other_id != id && other_id != previous) hide_quietly(*other);
      tab->show();
      // Keys follow the switch: after a click on the tab bar they would otherwise stay there.
      tab->focus();
    }
  }
  send_tab_event(tab_events_, TabEvent{TabEvent::ActiveTabChanged{id}});
  support::log::debug(kTarget, "Switched to tab {}", id);
  return {};
}

support::Result<void, Error> ManagedWindow::close_tab(const std::string& id) {
  support::log::debug(kTarget, "Closing tab {}", id);
  std::string previous_active;
  std::string new_active;
  bool only_tab = false;
  {
    auto state = state_->lock();
    if (!state) return err(Error::lock_error("state"));
    auto tabs = tabs_->lock();
    if (!tabs) return err(Error::lock_error("tabs"));
    TabMap& map = **tabs;
    // An id that names no tab closes, hides and saves nothing (a double click on a tab's
    // close button sends the id a second time).
    if (!map.find(id)) {
      support::log::debug(kTarget, "Not closing tab {}: no such tab", id);
      return {};
    }
    only_tab = map.size() == 1;
    if (!only_tab) {
      const auto removed_at = map.position(id);
      // The removed tab is dropped, closing its web view.
      if (removed_at) map.remove_at(*removed_at);
      previous_active = (*state)->active_tab_id;
      if (removed_at && previous_active == id) {
        const std::size_t left = *removed_at == 0 ? 0 : *removed_at - 1;
        (*state)->active_tab_id = map.entries()[left].first;
      }
      new_active = (*state)->active_tab_id;
    }
  }
  if (only_tab) {
    // The window's last tab stays; what becomes of the window is the close callback's call.
    support::log::debug(kTarget, "Closing last tab");
    (*on_close_)();
    return {};
  }
  if (new_active.empty()) (*on_close_)();
  const bool active_replaced = previous_active == id && !new_active.empty();
  if (active_replaced) {
    if (auto tabs = tabs_->lock()) {
      if (auto* tab = (*tabs)->find(new_active)) {
        tab->show();
        tab->focus();
      }
    }
  }
  send_tab_event(tab_events_, TabEvent{TabEvent::TabClosed{id}});
  if (active_replaced)
    send_tab_event(tab_events_, TabEvent{TabEvent::ActiveTabChanged{new_active}});
  support::log::debug(kTarget, "Closed tab {}", id);
  return {};
}

support::Result<models::WindowSnapshot, Error> ManagedWindow::get_state() const {
  support::log::debug(kTarget, "Saving state for window {}", label_);
  auto state = state_->lock();
  if (!state) return err(Error::state_error("Failed to lock state"));
  std::vector<models::TabSnapshot> tab_snapshots;
  {
    auto tabs = tabs_->lock();
    if (!tabs) return err(Error::lock_error("tabs"));
    for (const auto& [id, tab] : (*tabs)->entries()) {
      if (auto snapshot = tab->get_state()) tab_snapshots.push_back(*std::move(snapshot));
    }
  }
  return models::WindowSnapshot{.id = label_, .layout = **state, .tabs = std::move(tab_snapshots)};
}

support::Result<host::runtime::mpsc::Receiver<TabEvent>, Error>
ManagedWindow::subscribe_tab_events() const {
  auto [queue, reader] = host::runtime::mpsc::unbounded<TabEvent>();
  // A subscription whose reader is gone is detached at its next event.
  TRY(subscribe_tab_events([queue = std::move(queue)](const TabEvent& event) mutable {
    return queue.send(event).has_value();
  }));
  return std::move(reader);
}

namespace {

// A subscriber's place among its live subscriptions, held by the subscription's sink and
// given back when the stream lets go of it (detached, or the window gone).
class SubscriptionPlace {
 public:
  using Counts = support::sync::Mutex<std::map<std::string, std::size_t>>;

  // A place for `subscriber`, or nullptr when it holds `limit` already.
  static std::shared_ptr<SubscriptionPlace> take(const std::shared_ptr<Counts>& counts,
                                                 const std::string& subscriber, std::size_t limit) {
    auto guard = counts->lock();
    VZ_CHECK(guard.has_value(), "the subscription counts are never left unusable");
    std::size_t& held = (**guard)[subscriber];
    if (held >= limit) return nullptr;
    ++held;
    return std::shared_ptr<SubscriptionPlace>(new SubscriptionPlace(counts, subscriber));
  }

  ~SubscriptionPlace() {
    auto counts = counts_.lock();
    if (!counts) return;
    auto guard = counts->lock();
    if (!guard) return;
    auto found = (*guard)->find(subscriber_);
    if (found != (*guard)->end() && --found->second == 0) (*guard)->erase(found);
  }
  SubscriptionPlace(const SubscriptionPlace&) = delete;
  SubscriptionPlace& operator=(const SubscriptionPlace&) = delete;

 private:
  SubscriptionPlace(const std::shared_ptr<Counts>& counts, std::string subscriber)
      : counts_(counts), subscriber_(std::move(subscriber)) {}

  std::weak_ptr<Counts> counts_;
  std::string subscriber_;
};

}  // namespace

support::Result<void, Error> ManagedWindow::subscribe_tab_events(
    TabEventSink sink, host::runtime::broadcast::Liveness live,
    const std::string& subscriber) const {
  std::shared_ptr<SubscriptionPlace> place;
  if (!subscriber.empty()) {
    // Subscriptions whose page has gone hold no place.
    tab_events_.detach_gone();
    place = SubscriptionPlace::take(subscribers_, subscriber, kMaxSubscriptionsPerPage);
    if (!place) {
      return err(
          Error::window_error(fmt::format("Too many tab event subscriptions from {} (at most {})",
                                          subscriber, kMaxSubscriptionsPerPage)));
    }
  }
  std::vector<models::TabSnapshot> listed;
  {
    auto tabs = tabs_->lock();
    if (!tabs)
      return err(Error::state_error("Failed to get tabs: " + Error::lock_error("tabs").text()));
    for (const auto& [id, tab] : (*tabs)->entries())
      listed.push_back({id, tab->get_url().value_or(models::blank_url())});
  }
  std::string active;
  {
    auto state = state_->lock();
    if (!state) return err(Error::lock_error("state"));
    active = (*state)->active_tab_id;
  }
  // The first message goes out before the sink is attached, so it always comes first.
  if (!sink(TabEvent{TabEvent::TabsInitialized{std::move(listed), std::move(active)}})) return {};
  if (place) {
    sink = [inner = std::move(sink), held = std::move(place)](const TabEvent& event) {
      return inner(event);
    };
  }
  tab_events_.attach(std::move(sink), std::move(live));
  return {};
}

void ManagedWindow::forward_tab_events_to_global(GlobalEventSender global_events) const {
  // Runs on the thread that sent the tab event, which may hold the tab map's lock: it
  // offers the global event instead of waiting for room. A full channel already holds
  // changes whose save will follow and will take in this one, since the layout persistence
  // reads only the arrival of events and saves the layout as it is then.
  tab_events_.attach(
      [label = label_, global_events = std::move(global_events)](const TabEvent& event) mutable {
        auto global = to_global(label, event);
        if (global) {
          ignore_error(global_events.try_send(std::move(*global)),
                       "a full channel has a save pending; a closed one has nobody to tell");
        }
        return true;
      });
}

void ManagedWindow::setup_event_listeners(GlobalEventSender global_events) const {
  const double scale = native_window_.scale_factor().value_or(1.0);
  // The host keeps the handler until the native window is destroyed, and everything it
  // reaches (web view handles, the close callback's window map) leads back to the host: it
  // holds the window's parts weakly, so that nothing keeps them alive in a cycle. They live
  // as long as the ManagedWindow, whose end destroys the native window.
  native_window_.on_window_event([label = label_, weak_state = std::weak_ptr<StateLock>(state_),
                                  weak_tabs = std::weak_ptr<TabsLock>(tabs_),
                                  weak_on_close = std::weak_ptr<CloseCallback>(on_close_),
                                  weak_tab_bar = std::weak_ptr<const host::WebviewHandle>(tab_bar_),
                                  global_events = std::move(global_events),
                                  scale](const host::WindowEvent& event) mutable {
    auto state = weak_state.lock();
    auto tabs = weak_tabs.lock();
    auto on_close = weak_on_close.lock();
    auto tab_bar = weak_tab_bar.lock();
    if (!state || !tabs || !on_close || !tab_bar) return;  // the window is being dropped
    std::visit(
        Overloaded{
            [&](const host::CloseRequested& close) {
              support::log::debug(kTarget, "Window {} close requested", label);
              (*on_close)();
              close.prevent_close();
            },
            [&](const host::Moved& moved) {
              if (auto s = state->lock()) {
                (*s)->x = detail::truncated_logical_i32(moved.position.x, scale);
                (*s)->y = detail::truncated_logical_i32(moved.position.y, scale);
              }
              ignore_error(global_events.try_send(GlobalEvent{GlobalEvent::WindowMoved{label}}),
                           "a move the full channel cannot take is covered by the next save");
            },
            [&](const host::Resized& resized) {
              support::log::debug(kTarget, "Window {} resized to {}x{}", label, resized.size.width,
                                  resized.size.height);
              ignore_error(global_events.try_send(GlobalEvent{GlobalEvent::WindowResized{label}}),
                           "a resize the full channel cannot take is covered by the next save");
              const std::uint32_t width = detail::rounded_logical(resized.size.width, scale);
              const std::uint32_t height = detail::rounded_logical(resized.size.height, scale);
              if (auto s = state->lock()) {
                (*s)->width = width;
                (*s)->height = height;
              }
              ignore_error(tab_bar->set_rect(detail::tab_bar_rect(width)),
                           "the tab bar keeps its size");
              if (auto t = tabs->lock()) {
                for (const auto& [id, tab] : (*t)->entries())
                  ignore_error(tab->webview().set_rect(detail::tab_rect(width, height)),
                               "the tab keeps its size");
              }
            },
            [](const host::Destroyed&) {},
        },
        event);
  });
}

}  // namespace window_manager_plugin::window_manager::window
