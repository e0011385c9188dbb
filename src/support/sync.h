// Mutex<T>: a lock that owns the data it guards; a Guard is the only way in.
// A guard destroyed while an exception unwinds the stack marks the mutex unusable for
// good: the guarded operation failed part-way, so the data may be inconsistent. Later
// lock() and try_lock() calls report LockError::Unusable.
// SharedMutex<T>: the same for data that many readers use at once and few change.
// Thread-safe: any thread may lock; a Guard belongs to the thread that took it.
//
// What the taker of an unusable lock does depends on the data, never on the taker's mood:
// - lock_or_fatal (sync_check.h): data every later step reads (an index, a registry, a
//   table of windows). Nothing sensible follows, so the process ends like on a broken
//   invariant.
// - lock() and the LockError returned to the caller: an operation that answers someone (a
//   page command, a plugin call). The caller hears "... lock is unusable" and the rest of
//   the application goes on.
// - lock_or_skip: best-effort work whose skipping loses nothing later steps rely on (a
//   notification, a log sink, a clean-up at exit). The work is left out, and nothing else.
#pragma once

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace support::sync {

enum class LockError {
  Held,      // try_lock only: another guard holds the lock
  Unusable,  // an earlier holder failed while holding it
};

constexpr std::string_view to_string(LockError e) {
  return e == LockError::Held ? "held" : "unusable";
}

template <typename T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->unusable_.store(true);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(Mutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    Mutex* owner_;
    int exceptions_;
  };

  // Deleted by itself when T is not default-constructible. (A constraint here would be
  // checked too early for a T nested in a class still being defined.)
  Mutex() = default;
  template <typename... Args>
  explicit Mutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Fails with Unusable when an earlier holder failed while holding it.
  Result<Guard, LockError> lock() {
    mutex_.lock();
    if (unusable_.load()) {
      mutex_.unlock();
      return err(LockError::Unusable);
    }
    return Guard(this);
  }

  // Takes the lock only if it is free and usable; never waits.
  Result<Guard, LockError> try_lock() {
    if (unusable_.load()) return err(LockError::Unusable);
    if (!mutex_.try_lock()) return err(LockError::Held);
    if (unusable_.load()) {
      mutex_.unlock();
      return err(LockError::Unusable);
    }
    return Guard(this);
  }

  // The skipping form: the guard, or nothing when the lock is unusable (see the rule above).
  std::optional<Guard> lock_or_skip() {
    auto guard = lock();
    if (!guard) return std::nullopt;
    return std::move(*guard);
  }

  bool is_unusable() const { return unusable_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> unusable_{false};
  T value_{};
};

// A lock that owns its data like Mutex, taken either shared (read(): any number of readers
// at once, with const access) or exclusive (lock(): one writer, no readers). A writer that
// waits keeps new readers out, so a steady stream of readers cannot starve it. A guard of
// either kind destroyed during unwinding makes it unusable for good, as with Mutex.
template <typename T>
class SharedMutex {
 public:
  template <bool kExclusive>
  class BasicGuard {
   public:
    using Ref = std::conditional_t<kExclusive, T&, const T&>;
    BasicGuard(BasicGuard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    BasicGuard& operator=(BasicGuard&&) = delete;
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->unusable_.store(true);
      pthread_rwlock_unlock(&owner_->lock_);
    }

    Ref operator*() const { return owner_->value_; }
    std::remove_reference_t<Ref>* operator->() const { return &owner_->value_; }

   private:
    friend class SharedMutex;
    explicit BasicGuard(SharedMutex* owner)
        : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    SharedMutex* owner_;
    int exceptions_;
  };
  using Guard = BasicGuard<true>;
  using ReadGuard = BasicGuard<false>;

  SharedMutex() { init(); }
  explicit SharedMutex(T value) : value_(std::move(value)) { init(); }
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  ~SharedMutex() { pthread_rwlock_destroy(&lock_); }

  // Waits for exclusive use. Fails with Unusable when an earlier holder failed while holding
  // it.
  Result<Guard, LockError> lock() {
    pthread_rwlock_wrlock(&lock_);
    if (unusable_.load()) {
      pthread_rwlock_unlock(&lock_);
      return err(LockError::Unusable);
    }
    return Guard(this);
  }

  // Waits for shared use (no writer holding or waiting). Fails like lock().
  Result<ReadGuard, LockError> read() {
    pthread_rwlock_rdlock(&lock_);
    if (unusable_.load()) {
      pthread_rwlock_unlock(&lock_);
      return err(LockError::Unusable);
    }
    return ReadGuard(this);
  }

  bool is_unusable() const { return unusable_.load(); }

 private:
  void init() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }

  pthread_rwlock_t lock_;
  std::atomic<bool> unusable_{false};
  T value_{};
};

}  // namespace support::sync
