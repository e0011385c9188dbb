// The root of the window-manager plugin: its settings record (Config), the host plugin made
// by init(), the setup hook that creates the splash screen and the two managers, the
// start-up task, the run-event hook (save at exit, show a window on reopen), the page
// command dispatcher; with it comes AppHandleExt, the one way to reach the shared
// WindowManager (plugin/window_manager/app_handle_ext.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/invoke.h"
#include "host/plugin.h"
#include "plugin/app_cache/version_manager.h"
#include "plugin/app_updater.h"
#include "plugin/splash_screen.h"
#include "plugin/window_manager/app_handle_ext.h"
#include "plugin/window_manager/state_manager.h"
#include "plugin/window_manager/window_manager.h"
#include "support/json.h"
#include "support/result.h"
#include "support/url.h"

namespace window_manager_plugin {

using app_cache::version_manager::VersionManager;
using window_manager::WindowManager;

// The plugin's settings entry "window-manager". Every key is required; unknown keys are
// ignored. Read once, never written.
struct Config {
  support::url::Url default_url;
  support::url::Url bezel_url;
  support::url::Url menu_url;
  std::vector<std::string> init_config_urls;  // used as given, tried in order
  std::chrono::seconds check_update_interval{0};
  bool ignore_local_server = false;

  // Reads the entry (null when absent) from its object form, or from an array of the six
  // values in declaration order.
  static support::Result<Config, support::json::Error> read(const support::json::Value& value);
  static support::Result<Config, support::json::Error> from_value(const nlohmann::json& value);
};

// Durations the tests shorten; the defaults are the application's.
struct Options {
  std::chrono::milliseconds splash_delay = SplashScreen::kShowDelay;
  std::chrono::milliseconds save_quiet_period =
      window_manager::state_manager::StateManager::kQuietPeriod;
  std::chrono::milliseconds update_pause = AppUpdater::kPause;  // between self-update cycles
};

// The host plugin "window-manager".
std::unique_ptr<host::Plugin> init(Options options = {});

// What the plugin made by init() does when the host calls it, and the start-up task that its
// setup hook starts.
namespace hooks {

// The setup hook (main thread, once): resolves the state locations, creates the splash
// screen, the version manager (whose local server then listens) and the window manager,
// registers both managers as managed state and starts the start-up task. The error text
// is returned to the host, which stops the start.
support::Result<void, std::string> setup(const host::AppHandle& app, Config config,
                                         const std::string& state_file_name,
                                         const Options& options);

// The start-up task: self-update loop, web-app cache, windows, then the splash screen's ready
// signal, one after the other.
void startup(host::AppHandle app, std::shared_ptr<VersionManager> version_manager,
             std::shared_ptr<WindowManager> window_manager, std::shared_ptr<SplashScreen> splash,
             std::chrono::milliseconds update_pause = AppUpdater::kPause);

// The run-event hook (main thread): Exit saves the layout, blocking until it is written;
// Reopen shows the first window of the window map.
void on_event(const host::AppHandle& app, host::RunEvent event);

// The command dispatcher (main thread). Returns whether `call` names one of the eight
// commands; those it answers itself, now or from a task.
bool invoke_handler(host::Invoke call);

}  // namespace hooks

}  // namespace window_manager_plugin
