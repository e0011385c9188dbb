/*
 * Hands tasks from any thread to the loop: push queues them under the lock, push and start ask
 * wake_ for at most one pending drain, and drain swaps the whole batch out and runs it unlocked.
 */
#include "host/post_queue.h"

namespace host {

bool PostQueue::push(std::function<void()> task) {
  bool wake = false;
  {
    auto guard = state_.lock();
    if (!guard) return false;
    auto& state = **guard;
    if (state.phase == Phase::Ended) return false;
    state.tasks.push_back(std::move(task));
    if (state.phase == Phase::Running && !state.drain_scheduled) {
      state.drain_scheduled = true;
      wake = true;
    }
  }
  if (wake) wake_(shared_from_this());
  return true;
}

void PostQueue::start() {
  bool wake = false;
  if (auto guard = state_.lock()) {
    auto& state = **guard;
    if (state.phase != Phase::NotStarted) return;
    state.phase = Phase::Running;
    // Tasks pushed before start woke nothing, so start wakes once for them, unless a drain is
    // already due.
    wake = !state.tasks.empty() && !state.drain_scheduled;
    state.drain_scheduled = state.drain_scheduled || wake;
  }
  if (wake) wake_(shared_from_this());
}

void PostQueue::end() {
  std::deque<std::function<void()>> dropped;
  if (auto guard = state_.lock()) {
    (*guard)->phase = Phase::Ended;
    dropped.swap((*guard)->tasks);
  }
}

void PostQueue::drain() {
  std::deque<std::function<void()>> tasks;
  {
    auto guard = state_.lock();
    if (!guard) return;
    (*guard)->drain_scheduled = false;
    if ((*guard)->phase != Phase::Running) return;
    tasks.swap((*guard)->tasks);
  }
  for (auto& task : tasks) task();
}

}  // namespace host
