// BareMutex: a std::mutex that clang's thread-safety analysis knows as a lock, for classes
// whose guarded members are several fields (where Mutex<T> of sync.h would need a struct)
// or that wait on a condition variable. Members it guards carry VZ_GUARDED_BY(mutex_).
// BareLock holds it for a scope, like std::unique_lock.
//
//   support::sync::BareLock lock(mutex_);
//   while (live_.empty()) ended_.wait(lock.native());
#pragma once

#include <mutex>

#include "support/thread_annotations.h"

namespace support::sync {

class VZ_CAPABILITY("mutex") BareMutex {
 public:
  void lock() VZ_ACQUIRE() { mutex_.lock(); }
  void unlock() VZ_RELEASE() { mutex_.unlock(); }
  bool try_lock() VZ_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class BareLock;
  std::mutex mutex_;
};

class VZ_SCOPED_CAPABILITY BareLock {
 public:
  explicit BareLock(BareMutex& mutex) VZ_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~BareLock() VZ_RELEASE() {}
  BareLock(const BareLock&) = delete;
  BareLock& operator=(const BareLock&) = delete;

  // Lets the mutex go before the scope ends, and takes it back.
  void unlock() VZ_RELEASE() { lock_.unlock(); }
  void lock() VZ_ACQUIRE() { lock_.lock(); }

  // What a std::condition_variable waits on. A wait lets the mutex go and has it back before
  // it returns: write the condition as a loop around the wait, so the analysis checks it.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace support::sync
