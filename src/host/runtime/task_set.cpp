#include "host/runtime/task_set.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include "support/check.h"

namespace host::runtime {

TaskSet::~TaskSet() { stop_and_join(); }

support::Result<void, SpawnError> TaskSet::spawn(std::string name, Task task) {
  if (detail::take_injected_failure()) return support::err(SpawnError{std::move(name), EAGAIN});
  support::sync::BareLock lock(mutex_);
  if (joined_) return support::err(SpawnError{std::move(name), ECANCELED});
  reap();
  auto self = live_.emplace(live_.end());
  try {
    self->thread = std::thread(
        [this, self, name, task = std::move(task), token = stop_.get_token()]() mutable {
          detail::name_this_thread(name);
          {
            // Destroyed here, so whatever the task holds is released before it counts as ended.
            Task body = std::move(task);
            try {
              body(token);
            } catch (const std::exception& e) {
              detail::report_failure(name, e.what());
            } catch (...) {
              detail::report_failure(name, "unknown exception");
            }
          }
          finish(self);
        });
  } catch (const std::system_error& e) {
    live_.erase(self);
    return support::err(SpawnError{std::move(name), e.code().value()});
  }
  self->id = self->thread.get_id();
  return {};
}

void TaskSet::finish(std::list<Entry>::iterator self) {
  {
    support::sync::BareLock lock(mutex_);
    done_.push_back(std::move(self->thread));
    live_.erase(self);
  }
  ended_.notify_all();
}

void TaskSet::reap() {
  // A thread in done_ has left its task and only returns: joining it under the lock is
  // short, and nobody sees a task counted as ended whose thread is still there.
  for (auto& thread : done_) thread.join();
  done_.clear();
}

void TaskSet::request_stop() { stop_.request_stop(); }

void TaskSet::stop_and_join() {
  stop_.request_stop();
  support::sync::BareLock lock(mutex_);
  joined_ = true;
  for (const auto& entry : live_) {
    VZ_CHECK(entry.id != std::this_thread::get_id(), "a task waits for its own task set to end");
  }
  while (!live_.empty()) ended_.wait(lock.native());
  reap();
}

std::size_t TaskSet::running() const {
  support::sync::BareLock lock(mutex_);
  return live_.size();
}

}  // namespace host::runtime
