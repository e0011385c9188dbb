/*
 * Implements Interval: each tick waits until the stored due instant, then moves it one period past
 * that instant, not past now, so overdue ticks return at once, one per call.
 */
#include "host/runtime/interval.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/check.h"

namespace host::runtime {

Interval::Interval(std::chrono::milliseconds period)
    : period_(period), next_(std::chrono::steady_clock::now()) {
  VZ_CHECK(period > std::chrono::milliseconds::zero(), "Interval needs a positive period");
}

std::chrono::steady_clock::time_point Interval::tick() {
  const auto due = next_;
  std::this_thread::sleep_until(due);
  next_ = due + period_;
  return due;
}

std::optional<std::chrono::steady_clock::time_point> Interval::tick(std::stop_token stop) {
  const auto due = next_;
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is never true, so only the due instant or a stop request ends this wait; on a
  // stop next_ is left unchanged.
  woken.wait_until(lock, stop, due, [] { return false; });
  if (stop.stop_requested()) return std::nullopt;
  next_ = due + period_;
  return due;
}

}  // namespace host::runtime
