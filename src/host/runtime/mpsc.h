// Multi-producer, single-consumer queues between threads: bounded (a sender waits for
// room) or unbounded. Senders are copied freely; the queue ends for the receiver when the
// last sender is gone, after everything already queued was received. Dropping the
// receiver closes the queue for the senders and discards what is still queued.
//
// Threads: Senders work from any thread; their operations lock internally, so threads may
// share one Sender object for sending, while copying, assigning or destroying an object
// needs its single owner (usually each thread keeps a copy). A Receiver belongs to one
// thread at a time (move it to hand it over).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <variant>

#include "host/runtime/detail/channel_end.h"
#include "host/runtime/detail/coin_flip.h"
#include "support/check.h"
#include "support/result.h"

namespace host::runtime::mpsc {

enum class SendError { Closed };  // the receiver is gone; the value was dropped
enum class TrySendError { Full, Closed };
struct Timeout {};
struct Closed {};
template <typename T>
using RecvUntil = std::variant<T, Timeout, Closed>;

namespace detail {

template <typename T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable readable;  // the receiver waits: a value, or the last sender gone
  std::condition_variable writable;  // senders wait: room, or the receiver gone
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t senders_waiting = 0;
  bool receiver_alive = true;
  bool receiver_waiting = false;

  // The receiver needs no word of the last sender beyond the wake-up.
  std::monostate on_last_sender() { return {}; }
  // Closes the queue for the senders and discards what is still queued.
  void drop_receiver(std::monostate) noexcept {
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      dropped.swap(queue);
    }
    writable.notify_all();
  }
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);
}  // namespace detail

template <typename T>
class Sender {
 public:
  // Queues `value`, waiting while a bounded queue is full. Fails with Closed (dropping
  // the value) when the receiver is gone, also when it goes during the wait.
  support::Result<void, SendError> send(T value) {
    auto& s = checked();
    std::unique_lock lock(s.mutex);
    if (s.receiver_alive && s.queue.size() >= s.capacity) {
      ++s.senders_waiting;
      s.writable.wait(lock, [&] { return !s.receiver_alive || s.queue.size() < s.capacity; });
      --s.senders_waiting;
    }
    if (!s.receiver_alive) return support::err(SendError::Closed);
    push(lock, std::move(value));
    return {};
  }

  // Queues `value` only if that needs no wait: Closed when the receiver is gone (checked
  // first), Full when a bounded queue has no room. The value is dropped on failure.
  support::Result<void, TrySendError> try_send(T value) {
    auto& s = checked();
    std::unique_lock lock(s.mutex);
    if (!s.receiver_alive) return support::err(TrySendError::Closed);
    if (s.queue.size() >= s.capacity) return support::err(TrySendError::Full);
    push(lock, std::move(value));
    return {};
  }

  // Whether the receiver is gone (a later send fails).
  bool is_closed() const {
    auto& s = checked();
    std::lock_guard lock(s.mutex);
    return !s.receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : handle_(std::move(shared)) {}

  detail::Shared<T>& checked() const {
    return handle_.get("mpsc::Sender used after being moved from");
  }

  // Queues `value` and releases the lock; wakes the receiver if it waits.
  void push(std::unique_lock<std::mutex>& lock, T&& value) {
    auto& s = checked();
    s.queue.push_back(std::move(value));
    const bool wake = s.receiver_waiting;
    lock.unlock();
    if (wake) s.readable.notify_one();
  }

  runtime::detail::SenderHandle<detail::Shared<T>> handle_;
};

template <typename T>
class Receiver {
 public:
  // The next value, waiting for one; nullopt once every sender is gone and the queue is
  // drained.
  std::optional<T> recv() {
    auto& s = checked();
    std::unique_lock lock(s.mutex);
    if (s.queue.empty() && s.senders > 0) {
      s.receiver_waiting = true;
      s.readable.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
      s.receiver_waiting = false;
    }
    if (s.queue.empty()) return std::nullopt;
    return pop(lock);
  }

  // The next value, Timeout once `deadline` has passed, or Closed once every sender is
  // gone and the queue is drained — decided in one step under the queue's lock, so a
  // value is never lost to the timeout. When the queue is ready (a value, or closed) and
  // the deadline has passed as well, either outcome is picked with equal odds; a value
  // not picked stays queued.
  RecvUntil<T> recv_until(std::chrono::steady_clock::time_point deadline) {
    auto& s = checked();
    std::unique_lock lock(s.mutex);
    auto ready = [&] { return !s.queue.empty() || s.senders == 0; };
    if (!ready()) {
      s.receiver_waiting = true;
      s.readable.wait_until(lock, deadline, ready);
      s.receiver_waiting = false;
    }
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    if (!ready() || (expired && runtime::detail::coin_flip())) return Timeout{};
    if (s.queue.empty()) return Closed{};
    return RecvUntil<T>(std::in_place_index<0>, pop(lock));
  }

  // The same, ended by a stop request on `stop` as if the queue were closed: Closed once
  // a stop is requested, before or during the wait, whatever is still queued.
  RecvUntil<T> recv_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    auto& s = checked();
    // Takes the queue's lock before waking the receiver, so the wake-up cannot fall
    // between its check of the stop and its wait.
    std::stop_callback wake(stop, [&s] {
      { std::lock_guard lock(s.mutex); }
      s.readable.notify_all();
    });
    std::unique_lock lock(s.mutex);
    auto ready = [&] { return !s.queue.empty() || s.senders == 0 || stop.stop_requested(); };
    if (!ready()) {
      s.receiver_waiting = true;
      s.readable.wait_until(lock, deadline, ready);
      s.receiver_waiting = false;
    }
    if (stop.stop_requested()) return Closed{};
    const bool expired = std::chrono::steady_clock::now() >= deadline;
    if (!ready() || (expired && runtime::detail::coin_flip())) return Timeout{};
    if (s.queue.empty()) return Closed{};
    return RecvUntil<T>(std::in_place_index<0>, pop(lock));
  }

  // The next value if one is queued; never waits. nullopt both when the queue is empty
  // and when it is closed and drained.
  std::optional<T> try_recv() {
    auto& s = checked();
    std::unique_lock lock(s.mutex);
    if (s.queue.empty()) return std::nullopt;
    return pop(lock);
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : handle_(std::move(shared)) {}

  detail::Shared<T>& checked() const {
    return handle_.get("mpsc::Receiver used after being moved from");
  }

  // Takes the front value and releases the lock; wakes a sender waiting for room.
  T pop(std::unique_lock<std::mutex>& lock) {
    auto& s = checked();
    T value = std::move(s.queue.front());
    s.queue.pop_front();
    const bool wake = s.senders_waiting > 0;
    lock.unlock();
    if (wake) s.writable.notify_one();
    return value;
  }

  runtime::detail::ReceiverHandle<detail::Shared<T>> handle_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> detail::make_channel(std::size_t capacity) {
  auto shared = std::make_shared<Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(std::move(shared))};
}

// A queue that holds at most `capacity` values (at least 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  VZ_CHECK(capacity > 0, "mpsc::bounded needs a capacity of at least 1");
  return detail::make_channel<T>(capacity);
}

// A queue without a limit: send never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return detail::make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace host::runtime::mpsc
