// For the tests of the window manager and of the application: the window manager running inside a
// headless application, registered by a stand-in "window-manager" plugin whose command dispatcher
// splits the commands as the real one does (three at once on the main thread, five as
// tasks), plus access to the window map.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/plugin.h"
#include "host/runtime/runtime.h"
#include "plugin/window_manager/commands.h"
#include "plugin/window_manager/window_manager.h"
#include "testing/host/host_runner.h"
#include "testing/temp_dir.h"
#include "testing/window_manager/test_access.h"

namespace window_manager_plugin::window_manager {

struct TestAccess {
  // Leaves the window map unusable. Its windows are handed to the caller first, which keeps
  // them alive as the map would (nobody can look into an unusable map), so that the test
  // can still release them at its end.
  static std::vector<std::shared_ptr<window::ManagedWindow>> make_window_map_unusable(
      WindowManager& manager) {
    std::vector<std::shared_ptr<window::ManagedWindow>> windows;
    if (auto map = manager.window_map_->lock()) {
      for (auto& entry : **map) windows.push_back(entry.second);
      (*map)->clear();
    }
    make_unusable(*manager.window_map_);
    return windows;
  }
  static std::size_t window_count(WindowManager& manager) {
    return (*manager.window_map_->lock())->size();
  }
  // Drops the registered windows (their teardown posts the destroy of the native windows)
  // and returns their labels.
  static std::vector<std::string> drop_windows(WindowManager& manager) {
    std::vector<std::string> labels;
    if (auto windows = manager.window_map_->lock()) {
      for (const auto& entry : **windows) labels.push_back(entry.first);
      (*windows)->clear();
    }
    return labels;
  }
};

inline support::url::Url url(const std::string& text) { return *support::url::Url::parse(text); }

struct ManagerSettings {
  std::filesystem::path state_file;
  std::uint16_t port = 0;
  std::chrono::milliseconds quiet_period = std::chrono::hours(1);  // no debounced save unless asked
};

// Creates the window manager in its setup hook and registers it as managed state.
class StandInPlugin final : public host::Plugin {
 public:
  explicit StandInPlugin(ManagerSettings settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "window-manager"; }

  support::Result<void, std::string> setup(const host::AppHandle& app) override {
    app.manage(std::make_shared<WindowManager>(
        settings_.state_file, url("http://localhost/vesk-lantor-site/"),
        url("http://localhost/vesk-zarn-bezel/"), url("http://localhost/vesk-zarn-menu/"),
        settings_.port, app, settings_.quiet_period));
    return {};
  }

  // Reopen shows a window, as the plugin's run-event hook does.
  void on_run_event(const host::AppHandle& app, host::RunEvent event) override {
    if (event == host::RunEvent::Reopen) app.try_state<WindowManager>()->reopen();
  }

  // Dispatches the commands as the plugin does: three at once, five as tasks.
  bool invoke(host::Invoke call) override { return commands::dispatch(std::move(call)); }

 private:
  ManagerSettings settings_;
};

// A headless application with the stand-in plugin; the state file lives in a fresh
// "config" directory of a temporary directory.
struct ManagerFixture {
  explicit ManagerFixture(std::uint16_t port = 0,
                          std::chrono::milliseconds quiet = std::chrono::hours(1))
      : state_file(make_config_dir() / "window-state.json"),
        runner(std::move(host::Builder().plugin(
                   std::make_unique<StandInPlugin>(ManagerSettings{state_file, port, quiet}))),
               testing_host::test_context()),
        manager(runner.app()->try_state<WindowManager>()) {}

  // Windows go while the loop still runs, so their native windows (and the handlers that
  // hold parts of them) are destroyed; then the loop ends.
  ~ManagerFixture() {
    auto labels = TestAccess::drop_windows(*manager);
    for (const auto& window : parked) labels.push_back(window->label());
    parked.clear();
    // A dropped window's destroy reaches the loop through more than one posted task: wait
    // for them before the loop is told to end.
    auto destroyed = [&] {
      for (const auto& label : labels) {
        auto info = runner.backend().window(label);
        if (info && !info->destroyed) return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!destroyed() && !runner.backend().has_ended() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ignore_error(runner.stop(), "the loop ends by itself when the last window goes");
  }

  void make_window_map_unusable() { parked = TestAccess::make_window_map_unusable(*manager); }

  host::headless::HeadlessBackend& backend() { return runner.backend(); }
  const host::AppHandle& app() { return *runner.app(); }

  std::filesystem::path make_config_dir() {
    auto config = dir / "config";
    std::filesystem::create_directory(config);
    return config;
  }

  testing_support::TempDir dir;
  std::filesystem::path state_file;
  testing_host::HostRunner runner;
  std::shared_ptr<WindowManager> manager;
  std::vector<std::shared_ptr<window::ManagedWindow>> parked;  // see make_window_map_unusable
};

}  // namespace window_manager_plugin::window_manager
