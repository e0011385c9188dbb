// A fixed-period ticker for loops that run work every period. Ticks are due at the
// creation time plus whole multiples of the period: the first at once, and ticks that
// fell due while the owner was busy come at once, one per call, until the schedule has
// caught up.
//
// Threads: one owner at a time (no internal locking).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace host::runtime {

class Interval {
 public:
  // `period` must be positive.
  explicit Interval(std::chrono::milliseconds period);

  // Waits until the next tick is due and returns the instant it was due (its place in
  // the schedule, not the instant of return).
  std::chrono::steady_clock::time_point tick();
  // The same, ended early by a stop request on `stop`: nullopt then, and the tick stays due.
  std::optional<std::chrono::steady_clock::time_point> tick(std::stop_token stop);

 private:
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace host::runtime
