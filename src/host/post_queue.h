// PostQueue: tasks handed to a main thread from any thread. The owner's event loop drains it;
// a backend keeps one and gives each scheduled drain a shared reference, so a drain that runs
// late (after the backend is gone) finds a closed queue rather than freed memory.
//
// Life: NotStarted (tasks wait) -> Running (each batch wakes the loop once) -> Ended (queued
// tasks are dropped, pushes fail). Any thread, internally locked; drain() only on the thread
// that owns the loop.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "support/sync.h"

namespace host {

class PostQueue : public std::enable_shared_from_this<PostQueue> {
 public:
  // Asks the loop to call drain() on this queue soon. Called outside the queue's lock, at
  // most once per batch of tasks.
  using Wake = std::function<void(std::shared_ptr<PostQueue>)>;

  explicit PostQueue(Wake wake) : wake_(std::move(wake)) {}

  // Queues `task`; false, dropping it without running it, once the queue has ended.
  bool push(std::function<void()> task);
  // The loop runs: tasks queued so far are drained soon.
  void start();
  // The loop ends: queued tasks are dropped (destroyed outside the lock, since their
  // captures may post again) and later pushes fail.
  void end();
  // Runs the tasks queued so far, in order. Loop thread only.
  void drain();

 private:
  enum class Phase { NotStarted, Running, Ended };
  struct State {
    Phase phase = Phase::NotStarted;
    std::deque<std::function<void()>> tasks;
    bool drain_scheduled = false;
  };
  Wake wake_;
  support::sync::Mutex<State> state_;
};

}  // namespace host
