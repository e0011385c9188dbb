// The registry of the application windows: builds them, keeps the window map from label to
// window, decides what a close request does (the last window is hidden, never closed),
// restores the saved layout at start and shows a window again on reopen. It owns the layout
// persistence and the sending end of the global event channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/app.h"
#include "host/runtime/mpsc.h"
#include "plugin/window_manager/error.h"
#include "plugin/window_manager/models.h"
#include "plugin/window_manager/state_manager.h"
#include "plugin/window_manager/window.h"
#include "support/result.h"
#include "support/sync.h"
#include "support/url.h"

namespace window_manager_plugin::window_manager {

// Window label -> window, under one lock. Shared by the manager, every window's close
// callback and the layout persistence's snapshot provider.
using WindowMap =
    support::sync::Mutex<std::unordered_map<std::string, std::shared_ptr<window::ManagedWindow>>>;

struct TestAccess;

// One per process, shared (the plugin's managed state, the start-up task and the page
// commands hold it). It holds the application weakly: the application owns it. Thread-safe: every
// method may be called from any thread; the window map's lock is held only for one lookup,
// insertion, removal or show/hide message.
class WindowManager {
 public:
  static constexpr std::size_t kGlobalEventCapacity = 100;

  // Creates the global event channel and the empty window map, and starts the layout saver
  // with `quiet_period`. A `port` of 0 leaves the URLs' own ports.
  WindowManager(std::filesystem::path state_file, support::url::Url default_url,
                support::url::Url bezel_url, support::url::Url menu_url, std::uint16_t port,
                host::AppHandle app,
                std::chrono::milliseconds quiet_period = state_manager::StateManager::kQuietPeriod);
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // The window registered under `label`: WindowNotFound, or WindowError "Failed to lock
  // windows" when the window map is unusable.
  support::Result<std::shared_ptr<window::ManagedWindow>, error::Error> get_window(
      const std::string& label) const;

  // Builds the window (waiting for the event loop), registers it and sends WindowAdded.
  // Failures are logged, not returned. Must not run on the main thread, which the build
  // waits for.
  void create_window(models::WindowConfig config) const;

  // Restores the saved windows in file order, or creates the default window when none was
  // attempted. Not on the main thread.
  void initialize() const;

  // Shows the first window the map yields, if any.
  void reopen() const;

  // Writes "window-state.json" now, at exit. While no window was ever registered the saved
  // layout is kept as it is (nothing is written), so a start that ends before building a
  // window does not wipe it.
  support::Result<void, error::Error> save_state_immediately() const;

  // At exit, after the last save: ends the debounced saves (the layout written last stays)
  // and drops every window while the event loop still takes messages, so that their web
  // views and native windows go with them.
  void close_windows() const;

 private:
  friend struct TestAccess;
  using Channel = std::pair<host::runtime::mpsc::Sender<models::GlobalEvent>,
                            host::runtime::mpsc::Receiver<models::GlobalEvent>>;
  WindowManager(std::filesystem::path state_file, support::url::Url default_url,
                support::url::Url bezel_url, support::url::Url menu_url, std::uint16_t port,
                host::AppHandle app, std::chrono::milliseconds quiet_period, Channel channel);

  host::WeakAppHandle app_;
  support::url::Url default_url_;
  support::url::Url bezel_url_;
  support::url::Url menu_url_;
  std::shared_ptr<WindowMap> window_map_;
  mutable std::atomic<bool> ever_registered_{false};
  state_manager::StateManager state_manager_;
  // Internally locked; every window gets a copy.
  mutable host::runtime::mpsc::Sender<models::GlobalEvent> global_tx_;
  std::uint16_t port_;
};

}  // namespace window_manager_plugin::window_manager
