// A set of tasks that belong to one owner (the application): each runs on a thread of its
// own and gets a stop token; the owner asks them all to stop and waits for them to end.
// Long-running tasks wait through the stop-aware waits (sleep, Interval::tick and
// mpsc::Receiver::recv_until with a token), so a stop request ends them promptly.
//
// Threads: any thread may start tasks and ask for a stop; stop_and_join() must not run on
// one of the set's own tasks (a task cannot wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime/spawn_error.h"
#include "support/bare_mutex.h"
#include "support/result.h"

namespace host::runtime {

// Starts a task (a name and a body taking a stop token) for an owner that joins it: what
// code that does not own the task set is given, e.g. TaskSet::spawner().
using Spawner = std::function<support::Result<void, SpawnError>(
    std::string, std::function<void(std::stop_token)>)>;

class TaskSet {
 public:
  using Task = std::function<void(std::stop_token)>;

  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Asks the tasks still running to stop and waits for them (stop_and_join).
  ~TaskSet();

  // Starts `task` on a new thread named `name` (cut to the 15 bytes a thread name holds).
  // An exception escaping it ends that task only; it is written to standard error with the
  // task's name. When the thread cannot be created, or the set has been joined already,
  // the task is dropped unrun and the error returned. The task's own objects (what its
  // closure holds) are destroyed on its thread before it counts as ended.
  [[nodiscard]] support::Result<void, SpawnError> spawn(std::string name, Task task);

  // spawn() of this set, for code that starts tasks and does not own the set. The set must
  // outlive the spawner's copies.
  Spawner spawner() {
    return [this](std::string name, Task task) { return spawn(std::move(name), std::move(task)); };
  }

  // Asks every task, running or started later, to stop. Returns at once.
  void request_stop();
  std::stop_token stop_token() const { return stop_.get_token(); }

  // Asks for a stop, then waits until every task has ended and its thread is gone. Later
  // spawns fail. Idempotent.
  void stop_and_join();

  // Tasks started and not yet ended.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::thread::id id;
  };
  void finish(std::list<Entry>::iterator self) VZ_EXCLUDES(mutex_);
  // Joins the threads of tasks that have ended.
  void reap() VZ_REQUIRES(mutex_);

  std::stop_source stop_;
  mutable support::sync::BareMutex mutex_;
  std::condition_variable ended_;
  std::list<Entry> live_ VZ_GUARDED_BY(mutex_);
  std::vector<std::thread> done_ VZ_GUARDED_BY(mutex_);  // ended, not yet joined
  bool joined_ VZ_GUARDED_BY(mutex_) = false;
};

}  // namespace host::runtime
