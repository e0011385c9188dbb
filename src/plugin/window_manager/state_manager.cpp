#include "plugin/window_manager/state_manager.h"
#include "support/debug_form.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "host/runtime/runtime.h"
#include "support/fs.h"
#include "support/json.h"
#include "support/log.h"
#include "support/utf8.h"

namespace window_manager_plugin::window_manager::state_manager {

namespace {

constexpr std::string_view kTarget = "window_manager_plugin::window_manager::state_manager";

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string lossy_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t n = support::utf8::sequence_length(raw, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(raw, i, n);
    i += n;
  }
  return out;
}

// The path in double quotes, with quotes, backslashes and control characters escaped.
std::string debug_path(const std::filesystem::path& path) {
  return support::debug_quote(lossy_text(path));
}

// Serialises every save of the process: the exit save on the main thread and a debounced
// save of the saver task may start at the same moment.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

// save_state's work; the caller holds the save lock.
support::Result<void, error::Error> save_locked(const std::filesystem::path& state_file,
                                                const SnapshotProvider& provider) {
  models::Snapshot snapshot = TRY(provider());
  auto text = models::write_snapshot(snapshot);
  if (!text) return support::err(error::Error::json(std::move(text).error()));
  // The config directory is not the cache's: when no cache state was ever written (a first
  // start whose web apps could not be fetched) nothing else creates it, and without it no
  // layout would ever be kept.
  if (auto made = support::fs::create_dir_all(state_file.parent_path()); !made)
    return support::err(error::Error::io(std::move(made).error()));
  auto written = support::fs::atomic_replace(state_file, *text);
  if (!written) return support::err(error::Error::io(std::move(written).error()));
  support::log::info(kTarget, "State saved to {}", debug_path(state_file));
  return {};
}

}  // namespace

support::Result<void, error::Error> save_state(const std::filesystem::path& state_file,
                                               const SnapshotProvider& provider) {
  std::lock_guard lock(save_lock());
  return save_locked(state_file, provider);
}

StateManager::StateManager(std::filesystem::path state_file, SnapshotProvider provider)
    : state_file_(std::move(state_file)), snapshot_provider_(std::move(provider)) {
  // Nothing saves yet, so every temporary beside the file is left over from a killed run.
  support::fs::remove_stale_temporaries(state_file_);
}

void StateManager::listen(const host::runtime::Spawner& spawn,
                          host::runtime::mpsc::Receiver<models::GlobalEvent> events,
                          std::chrono::milliseconds quiet_period,
                          std::chrono::milliseconds max_delay) const {
  support::log::debug(kTarget, "Listening for events");
  auto started = spawn(
      "state-saver",
      // The task owns the only receiver; a shared_ptr because a task must be copyable.
      [events =
           std::make_shared<host::runtime::mpsc::Receiver<models::GlobalEvent>>(std::move(events)),
       quiet_period, max_delay, state_file = state_file_, provider = snapshot_provider_,
       finished = finished_](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> last_event;
        Clock::time_point first_unsaved;  // the first event since the save, while last_event
        for (;;) {
          // Every cycle sleeps afresh, so the save comes one quiet period after the last
          // event; but no later than the maximum delay after the first event it takes in, so
          // that changes that never pause are still written.
          auto wake = Clock::now() + quiet_period;
          if (last_event) wake = std::min(wake, first_unsaved + max_delay);
          auto next = events->recv_until(wake, stop);
          bool overdue = false;
          if (auto* event = std::get_if<models::GlobalEvent>(&next)) {
            support::log::debug(kTarget, "StateManager received event: {}", event->debug_form());
            const auto now = Clock::now();
            if (!last_event) first_unsaved = now;
            last_event = now;
            // Events that come faster than the channel drains never let the sleep end.
            if (now - first_unsaved < max_delay) continue;
            overdue = true;
          } else if (std::holds_alternative<host::runtime::mpsc::Closed>(next)) {
            // Every sender is gone, so no layout change can come any more; or stopped.
            return;
          } else {
            if (!last_event) continue;
            const auto now = Clock::now();
            overdue = now - first_unsaved >= max_delay;
            if (now - *last_event < quiet_period && !overdue) continue;
          }
          std::lock_guard lock(save_lock());
          if (finished->load()) return;  // the exit save was the last
          if (overdue) {
            support::log::debug(kTarget, "Save triggered: layout changes kept coming for {} ms",
                                max_delay.count());
          } else {
            support::log::debug(kTarget, "Debounced save triggered");
          }
          if (auto saved = save_locked(state_file, provider); !saved) {
            support::log::error(kTarget, "Failed to save state (debounced): {}",
                                saved.error().text());
          }
          // A failed save is not retried before the next event.
          last_event.reset();
        }
      });
  // Without the saver the layout is still written at exit.
  if (!started)
    support::log::error(kTarget, "Failed to start the state saver: {}", started.error().text());
}

support::Result<void, error::Error> StateManager::save_state_immediately() const {
  return save_state(state_file_, snapshot_provider_);
}

void StateManager::finish() const {
  std::lock_guard lock(save_lock());
  finished_->store(true);
}

support::Result<models::Snapshot, error::Error> StateManager::load_state() const {
  support::log::debug(kTarget, "Loading state for all windows from {}", debug_path(state_file_));
  struct stat st;
  if (::stat(state_file_.c_str(), &st) != 0) {
    return support::err(error::Error::state_file_not_found(lossy_text(state_file_)));
  }
  auto text = support::fs::read_state_text(state_file_);
  if (!text) {
    return support::err(
        error::Error::state_file_not_found(lossy_text(state_file_) + ": " + text.error().text()));
  }
  auto snapshot = models::read_snapshot(*text);
  if (!snapshot) {
    return support::err(error::Error::state_file_corrupted(lossy_text(state_file_) + ": " +
                                                           snapshot.error().text()));
  }
  support::log::debug(kTarget, "State loaded successfully");
  return std::move(*snapshot);
}

}  // namespace window_manager_plugin::window_manager::state_manager
