// Taking a lock whose data nothing sensible can follow a failed holder on (an index, a table
// that every later step reads): an unusable lock ends the process, like a broken invariant.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "support/check.h"
#include "support/sync.h"

namespace support::sync {

// The guard, or the end of the process with "fatal: <what> lock is unusable (<file>:<line>)",
// the place being the caller's.
template <typename T>
typename Mutex<T>::Guard lock_or_fatal(
    Mutex<T>& mutex, std::string_view what,
    std::source_location where = std::source_location::current()) {
  auto guard = mutex.lock();
  if (!guard)
    check_failed("", std::string(what) + " lock is " + std::string(to_string(guard.error())),
                 where);
  return std::move(*guard);
}

// The same for a SharedMutex taken exclusively.
template <typename T>
typename SharedMutex<T>::Guard lock_or_fatal(
    SharedMutex<T>& mutex, std::string_view what,
    std::source_location where = std::source_location::current()) {
  auto guard = mutex.lock();
  if (!guard)
    check_failed("", std::string(what) + " lock is " + std::string(to_string(guard.error())),
                 where);
  return std::move(*guard);
}

}  // namespace support::sync
