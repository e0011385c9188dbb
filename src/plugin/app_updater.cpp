/*
 * Runs the self-update loop: start_updates spawns a task owning an AppUpdater, update_app repeats
 * run_cycle with a pause until stop is requested, and each cycle checks the feed and installs a
 * newer release. Cycles and the updater's comparator share only the installed-version cell in
 * LoopState, written after an install and read by compare_versions, both by try-lock.
 */
#include "plugin/app_updater.h"

#include "host/runtime/runtime.h"
#include "support/check.h"
#include "support/log.h"

namespace window_manager_plugin {
namespace {

constexpr std::string_view kTarget = "window_manager_plugin::app_updater";

}  // namespace

void AppUpdater::start_updates(const host::AppHandle& app, std::chrono::milliseconds pause) {
  // The task owns the only reference; the application stops and joins it at its end.
  auto updater = std::make_shared<AppUpdater>(app);
  // A failed spawn is only logged; nothing is returned to the caller and no retry follows.
  auto started = app.spawn(
      "app-updater", [updater, pause](std::stop_token stop) { updater->update_app(pause, stop); });
  if (!started)
    support::log::error(kTarget, "Failed to start the update loop: {}", started.error().text());
}

void AppUpdater::update_app(std::chrono::milliseconds pause, std::stop_token stop) const {
  // Fresh state per call: no installed release is recorded and the not-installable note has not
  // been logged yet.
  LoopState state;
  run_cycles(state, pause, std::nullopt, stop);
}

void AppUpdater::run_cycles(LoopState& state, std::chrono::milliseconds pause,
                            std::optional<std::size_t> count, std::stop_token stop) const {
  // Stop is checked only between cycles; with count 2, cycles n=0 and n=1 run, and count 0 runs
  // none.
  for (std::size_t n = 0; (!count || n < *count) && !stop.stop_requested(); ++n) {
    run_cycle(state);
    // Counted from the end of the cycle, so cycles never overlap.
    if (!host::runtime::sleep(pause, stop)) return;
  }
}

void AppUpdater::run_cycle(LoopState& state) const {
  namespace updater = host::plugins::updater;
  // The comparator holds its own share of the installed-version cell, so the cell stays valid
  // however long the updater keeps the comparator.
  auto built = updater::Updater::create(
      app_, [installed = state.installed](const support::semver::Version& current,
                                          const updater::ReleaseDocument& release) {
        return compare_versions(*installed, current, release);
      });
  if (!built) {
    support::log::debug(kTarget, "Failed to create updater: " + built.error().debug());
    return;
  }

  auto checked = built->check();
  if (!checked) {
    support::log::debug(kTarget, "Error checking for updates: " + checked.error().debug());
    return;
  }
  if (!*checked) {
    support::log::debug(kTarget, "No updates available");
    return;
  }
  const updater::Update& update = **checked;
  support::log::debug(kTarget, "Found update: version " + update.version + ", current version " +
                                   update.current_version);
  // Decided before any download: without a bundle of its own nothing would be installed.
  if (auto installable = update.installable(); !installable) {
    // Once per LoopState; the release is still found and logged on every later cycle.
    if (!state.told_not_installable) {
      support::log::debug(kTarget, "Updates are not installed: " + installable.error().debug());
      state.told_not_installable = true;
    }
    return;
  }

  auto bytes = update.download([](std::size_t, std::optional<std::uint64_t>) {},
                               [] { support::log::debug(kTarget, "Download finished"); });
  if (!bytes) {
    support::log::debug(kTarget, "Error installing update: " + bytes.error().debug());
    return;
  }
  if (auto done = update.install(*bytes); !done) {
    support::log::debug(kTarget, "Error installing update: " + done.error().debug());
    return;
  }

  auto guard = state.installed->try_lock();
  if (!guard) return;  // held or unusable: the next cycle compares with the running version
  // Parsed only after installing: if parsing fails, nothing is recorded and later cycles compare
  // with the running version.
  auto version = support::semver::parse(update.version);
  if (!version) {
    support::log::debug(
        kTarget, "Failed to parse version '" + update.version + "': " + version.error().debug());
    return;
  }
  support::log::debug(kTarget, "Update installed: " + version->to_string());
  **guard = std::move(*version);
}

// Example: recorded 0.85.0, running 0.84.0, release 0.85.0 gives false, so a release installed in
// this run is not installed again while the old version still runs.
bool AppUpdater::compare_versions(InstalledVersion& installed,
                                  const support::semver::Version& current,
                                  const host::plugins::updater::ReleaseDocument& release) {
  if (auto guard = installed.try_lock(); guard && **guard) return release.version > ***guard;
  return release.version > current;
}

}  // namespace window_manager_plugin
