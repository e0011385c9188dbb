// Keeps the window and tab layout in "window-state.json": a saver task writes it once the
// layout has stayed unchanged for a quiet period after the last layout event, the exit path
// writes it at once, and the start reads it back once for the restore.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/runtime/mpsc.h"
#include "host/runtime/task_set.h"
#include "plugin/window_manager/error.h"
#include "plugin/window_manager/models.h"
#include "support/result.h"

namespace window_manager_plugin::window_manager::state_manager {

// Produces the current layout. Callable any number of times, from any thread.
using SnapshotProvider = std::function<support::Result<models::Snapshot, error::Error>()>;

// One save: takes a snapshot from `provider` and replaces `state_file` with its pretty JSON
// text, so that a reader or a crash only ever sees a whole file (a missing directory is
// created, with its missing parents, mode 0o777 less the umask). Saves never overlap: a save that
// finds another one at work waits for it, and the snapshot is taken only once the way is free, so
// the file ends up with the snapshot taken last. Logs "State saved to <path>" on success.
support::Result<void, error::Error> save_state(const std::filesystem::path& state_file,
                                               const SnapshotProvider& provider);

// Owned by the window manager for the life of the application. Thread-safe: its methods may
// be called from any thread.
class StateManager {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{5000};
  // While layout events keep coming less than a quiet period apart, the longest a change
  // waits for its save.
  static constexpr std::chrono::milliseconds kMaxDelay{30000};

  // Removes the temporaries that writes of `state_file` interrupted by a crash left.
  StateManager(std::filesystem::path state_file, SnapshotProvider provider);

  // Starts the saver task through `spawn` with its own copies of the path and the
  // provider; it receives layout events from `events` and saves once `quiet_period` has
  // passed without a further event, or once `max_delay` has passed since the first unsaved
  // event while they keep coming. Returns at once. The task ends when every sender of
  // `events` is gone or a stop is requested (a pending save is then left to the exit
  // save). When no thread can be started for it, that is logged and only the exit save is
  // left.
  void listen(const host::runtime::Spawner& spawn,
              host::runtime::mpsc::Receiver<models::GlobalEvent> events,
              std::chrono::milliseconds quiet_period = kQuietPeriod,
              std::chrono::milliseconds max_delay = kMaxDelay) const;

  // One save now, with this manager's path and provider.
  support::Result<void, error::Error> save_state_immediately() const;

  // At exit, after the last save: the saver saves no more (a save under way ends first),
  // so the layout written last stays whatever happens to the windows afterwards.
  void finish() const;

  // Reads the saved layout: StateFileNotFound when the file is missing or cannot be read as
  // UTF-8 text (also when it is not a regular file or is over the state file size bound;
  // neither blocks), StateFileCorrupted when it is not a valid layout.
  support::Result<models::Snapshot, error::Error> load_state() const;

 private:
  std::filesystem::path state_file_;
  SnapshotProvider snapshot_provider_;
  // Shared with the saver task; set under the save lock.
  std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace window_manager_plugin::window_manager::state_manager
