// The self-update loop: from start-up on, checks the release feed through the updater plugin,
// downloads and installs a newer release over the application, and starts the next check a
// pause after each whole cycle, until the application asks its tasks to stop. It never restarts the
// application: an installed release takes effect at the next launch.
//
// Threads: start_updates may be called from any thread; the loop runs on a task of its own,
// and the AppUpdater instance is used by that task alone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "host/app.h"
#include "host/plugins/updater.h"
#include "support/semver.h"
#include "support/sync.h"

namespace window_manager_plugin {

// The release installed most recently during this run; taken only by try-lock.
using InstalledVersion = support::sync::Mutex<std::optional<support::semver::Version>>;

// What the loop carries from one cycle to the next. Used by the loop's task alone.
struct LoopState {
  std::shared_ptr<InstalledVersion> installed = std::make_shared<InstalledVersion>();
  // Whether this run already logged why updates are not installed (said once per run).
  bool told_not_installable = false;
};

class AppUpdater {
 public:
  static constexpr std::chrono::seconds kPause{30};

  explicit AppUpdater(host::AppHandle app) : app_(std::move(app)) {}

  // Starts update_app as one of the application's tasks and returns at once, before any
  // check. `pause` is the time between the end of one cycle and the start of the next.
  static void start_updates(const host::AppHandle& app, std::chrono::milliseconds pause = kPause);

  // The loop: a cycle, then the pause, until `stop` is requested (a cycle under way is
  // finished first; the pause ends at once).
  void update_app(std::chrono::milliseconds pause, std::stop_token stop) const;

  // The loop's body: `count` cycles (without a count, until `stop`), each followed by the
  // pause.
  void run_cycles(LoopState& state, std::chrono::milliseconds pause,
                  std::optional<std::size_t> count, std::stop_token stop = {}) const;

  // One cycle: build an updater, check, and download and install a newer release. Every
  // outcome is logged; nothing is reported to the caller. A release that the running
  // application cannot install (no bundle of its own) is not downloaded.
  void run_cycle(LoopState& state) const;

  // Whether `release` is to be installed: newer than the release installed in this run, or
  // than the running version when none was (or the lock is not free).
  static bool compare_versions(InstalledVersion& installed, const support::semver::Version& current,
                               const host::plugins::updater::ReleaseDocument& release);

 private:
  host::AppHandle app_;
};

}  // namespace window_manager_plugin
