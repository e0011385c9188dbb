#include "plugin/window_manager/window_manager.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "host/main_thread.h"
#include "support/log.h"

namespace window_manager_plugin::window_manager {

namespace {

constexpr std::string_view kTarget = "window_manager_plugin::window_manager::window_manager";

// Whether this is the application's main thread (false once the application is gone).
bool on_main_thread(const host::WeakAppHandle& weak) {
  auto app = weak.lock();
  return app && app->is_main_thread();
}

error::Error map_unusable() { return error::Error::window_error("Failed to lock windows"); }

// Whole seconds since 1970, 0 when the clock stands before it.
std::uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Removes the window from the map, or hides it when it is the last one. Holds only the
// label and the map, never the window, so a window does not keep itself alive.
std::shared_ptr<window::CloseCallback> make_close_callback(std::string label,
                                                           std::weak_ptr<WindowMap> weak_map) {
  return std::make_shared<window::CloseCallback>([label = std::move(label), weak_map] {
    auto window_map = weak_map.lock();
    if (!window_map) return;
    auto windows = window_map->lock();
    if (!windows) return;
    auto& map = **windows;
    support::log::debug(kTarget, "Closing window {} len {}", label, map.size());
    if (map.size() >= 2) {
      // Dropping the map's reference tears the window down unless a caller still holds it.
      map.erase(label);
      return;
    }
    support::log::debug(kTarget, "Keeping last window: {}", label);
    if (auto it = map.find(label); it != map.end()) it->second->native_window().hide();
  });
}

// The current layout from the window map: every window's snapshot, in the map's own order.
// Holds the map weakly (the manager owns it). WindowError "Failed to lock windows" when the
// map is unusable.
state_manager::SnapshotProvider make_snapshot_provider(std::weak_ptr<WindowMap> weak_map) {
  return [weak_map = std::move(weak_map)]() -> support::Result<models::Snapshot, error::Error> {
    support::log::info(kTarget, "Getting state for all windows");
    auto window_map = weak_map.lock();
    if (!window_map) return support::err(map_unusable());
    models::Snapshot snapshot;
    {
      auto windows = window_map->lock();
      if (!windows) return support::err(map_unusable());
      for (const auto& [label, window] : **windows) {
        auto state = window->get_state();
        if (!state) {
          support::log::warn(kTarget, "Failed to save state for window {}: {}", label,
                             state.error().text());
          continue;
        }
        snapshot.windows.push_back(std::move(*state));
      }
    }
    snapshot.last_saved = unix_seconds_now();
    return snapshot;
  };
}

}  // namespace

WindowManager::WindowManager(std::filesystem::path state_file, support::url::Url default_url,
                             support::url::Url bezel_url, support::url::Url menu_url,
                             std::uint16_t port, host::AppHandle app,
                             std::chrono::milliseconds quiet_period)
    : WindowManager(std::move(state_file), std::move(default_url), std::move(bezel_url),
                    std::move(menu_url), port, std::move(app), quiet_period,
                    host::runtime::mpsc::bounded<models::GlobalEvent>(kGlobalEventCapacity)) {}

WindowManager::WindowManager(std::filesystem::path state_file, support::url::Url default_url,
                             support::url::Url bezel_url, support::url::Url menu_url,
                             std::uint16_t port, host::AppHandle app,
                             std::chrono::milliseconds quiet_period, Channel channel)
    : app_(app),
      default_url_(std::move(default_url)),
      bezel_url_(std::move(bezel_url)),
      menu_url_(std::move(menu_url)),
      window_map_(std::make_shared<WindowMap>()),
      state_manager_(std::move(state_file), make_snapshot_provider(window_map_)),
      global_tx_(std::move(channel.first)),
      port_(port) {
  state_manager_.listen(app.spawner(), std::move(channel.second), quiet_period);
}

support::Result<std::shared_ptr<window::ManagedWindow>, error::Error> WindowManager::get_window(
    const std::string& label) const {
  auto windows = window_map_->lock();
  if (!windows) return support::err(map_unusable());
  auto it = (*windows)->find(label);
  if (it == (*windows)->end()) return support::err(error::Error::window_not_found(label));
  return it->second;
}

void WindowManager::create_window(models::WindowConfig config) const {
  VZ_NEVER_ON_MAIN_THREAD(on_main_thread(app_));
  const std::string label = config.id;
  auto on_close = make_close_callback(label, window_map_);
  auto app = app_.lock();
  if (!app) {
    support::log::warn(kTarget, "Failed to create window: the event loop is not running");
    return;
  }
  auto built = window::ManagedWindow::create(*app, std::move(config), menu_url_, bezel_url_, port_,
                                             global_tx_, std::move(on_close));
  if (!built) {
    support::log::warn(kTarget, "Failed to create window: {}", built.error().text());
    return;
  }
  // Released after the WindowAdded send; when it was not registered that tears it down.
  std::shared_ptr<window::ManagedWindow> window = std::move(*built);
  {
    auto windows = window_map_->lock();
    if (windows) {
      support::log::debug(kTarget, "Created window: {}", label);
      (**windows)[label] = window;  // a window under the same label is released here
      ever_registered_.store(true);
    }
  }
  if (auto sent = global_tx_.send(models::GlobalEvent{models::GlobalEvent::WindowAdded{label}});
      !sent) {
    support::log::warn(kTarget, "Failed to send WindowAdded event: channel closed");
  }
}

void WindowManager::initialize() const {
  VZ_NEVER_ON_MAIN_THREAD(on_main_thread(app_));
  std::int32_t restored = 0;
  auto snapshot = state_manager_.load_state();
  if (!snapshot) {
    support::log::warn(kTarget, "Failed to load state: {}", snapshot.error().text());
  } else {
    for (auto& saved : snapshot->windows) {
      support::log::debug(kTarget, "Restoring window {} from state", saved.id);
      auto config = models::WindowConfig::try_from(std::move(saved));
      if (!config) {
        support::log::warn(kTarget, "Failed to convert window snapshot to config: {}",
                           config.error().text());
        continue;
      }
      create_window(std::move(*config));
      ++restored;  // counted whether or not the build succeeded
    }
    support::log::debug(kTarget, "Loaded state for {} windows", restored);
  }
  if (restored == 0) {
    support::log::debug(kTarget, "No windows found, creating default window");
    create_window(models::WindowConfig::create(default_url_));
  }
}

void WindowManager::reopen() const {
  auto windows = window_map_->lock();
  if (!windows || (*windows)->empty()) return;
  ignore_error((*windows)->begin()->second->native_window().show(),
               "window messages are fire-and-forget");
}

void WindowManager::close_windows() const {
  state_manager_.finish();
  std::unordered_map<std::string, std::shared_ptr<window::ManagedWindow>> closing;
  if (auto windows = window_map_->lock()) std::swap(closing, **windows);
  // Dropped here, outside the map's lock: a window's end posts to the event loop. A page
  // command at work may hold a window a little longer; it goes when the command ends.
}

support::Result<void, error::Error> WindowManager::save_state_immediately() const {
  if (!ever_registered_.load()) return {};
  return state_manager_.save_state_immediately();
}

}  // namespace window_manager_plugin::window_manager
