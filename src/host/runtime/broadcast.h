// A broadcast stream: every receiver gets every value sent after it subscribed, in
// sending order. The stream keeps the last `capacity` values; a receiver that fell
// further behind is told once how many it missed (Lagged) and goes on with the oldest
// value still kept. Sending never waits. Once the last sender is gone each receiver gets
// what it has not yet seen, then Closed.
//
// A sink (Sender::attach) is a receiver without a thread: a callback the sending thread
// runs for every value, for relays that would otherwise each keep a thread waiting. A sink
// may come with a liveness test, so that one whose destination is gone is detached when the
// next sink is attached, even if no value is sent in between.
//
// Threads: Senders work from any thread; their operations lock internally, so threads may
// share one Sender object for sending, while copying, assigning or destroying an object
// needs its single owner (usually each thread keeps a copy). A Receiver belongs to one
// thread at a time (move it to hand it over).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "host/runtime/detail/channel_end.h"
#include "support/check.h"
#include "support/result.h"

namespace host::runtime::broadcast {

struct Lagged {
  std::uint64_t missed;
  bool operator==(const Lagged&) const = default;
};
struct Closed {};
enum class SendError { NoReceivers };  // nobody subscribed; the value was dropped
template <typename T>
using RecvResult = std::variant<T, Lagged, Closed>;
// Returns false to be detached.
template <typename T>
using Sink = std::function<bool(const T&)>;
// Whether a sink still has somewhere to deliver; false has it detached.
using Liveness = std::function<bool()>;

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

// The ring: value number `seq` sits in slot seq % capacity until value number
// seq + capacity replaces it. A slot counts the receivers that have yet to read it and
// drops its value when that count reaches zero.
template <typename T>
struct Shared {
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
  };

  explicit Shared(std::size_t capacity) : ring(capacity) {}

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
  Slot& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }

  // Held by a send across its sinks' calls, so sinks see the values of concurrent sends in
  // the ring's order. Taken before `mutex`, never while holding it.
  std::mutex delivering;
  std::mutex mutex;
  std::condition_variable readable;  // receivers wait: a new value, or the last sender gone
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // number of values sent so far = seq of the next one
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t receivers_waiting = 0;
  struct Attached {
    Sink<T> deliver;
    Liveness live;  // may be empty: alive until `deliver` declines
  };
  std::vector<std::shared_ptr<Attached>> sinks;

  // The sinks end with the last sender.
  std::vector<std::shared_ptr<Attached>> on_last_sender() { return std::exchange(sinks, {}); }
  // `next` is the seq of the next value the receiver would have read: it no longer counts
  // among the readers of the values from there on.
  void drop_receiver(std::uint64_t next) noexcept {
    std::vector<T> dropped;  // values nobody else was going to read, destroyed unlocked
    std::lock_guard lock(mutex);
    for (auto seq = std::max(next, oldest()); seq < tail; ++seq) {
      auto& kept = slot(seq);
      if (--kept.unread == 0) {
        dropped.push_back(std::move(*kept.value));
        kept.value.reset();
      }
    }
    --receivers;
  }
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

}  // namespace detail

template <typename T>
class Sender {
 public:
  // Sends `value` to every current receiver and sink and returns how many there are;
  // never waits for a receiver (sinks run here, on the sending thread). With neither, the
  // value is dropped and NoReceivers returned.
  support::Result<std::size_t, SendError> send(T value) {
    auto& s = checked();
    std::optional<T> replaced;  // the value pushed out of the ring, destroyed unlocked
    std::lock_guard order(s.delivering);
    std::unique_lock lock(s.mutex);
    if (s.receivers == 0 && s.sinks.empty()) return support::err(SendError::NoReceivers);
    const std::size_t reached = s.receivers + s.sinks.size();
    if (s.sinks.empty()) {
      push(s, lock, std::move(value), replaced);
      return reached;
    }
    auto sinks = s.sinks;
    if (s.receivers > 0) {
      T copy = value;
      push(s, lock, std::move(copy), replaced);
    } else {
      lock.unlock();
    }
    std::vector<std::shared_ptr<typename detail::Shared<T>::Attached>> detached;
    for (auto& sink : sinks) {
      if (!sink->deliver(value)) detached.push_back(sink);
    }
    if (!detached.empty()) {
      std::lock_guard relock(s.mutex);
      std::erase_if(s.sinks, [&](const auto& held) {
        return std::ranges::find(detached, held) != detached.end();
      });
    }
    return reached;
  }

  // Calls `sink` with every value sent from now on, on the sending thread and in sending
  // order, until it returns false or the last sender is gone; then it is destroyed (by the
  // thread that detached it or released the last sender). Escapes: kept by the stream.
  // A sink must not wait for long, and must not send on this stream or attach to it.
  // `live`, when given, is asked on the attaching thread at every later attach (so it may run
  // while the sink does): false detaches the sink there and then.
  void attach(Sink<T> sink, Liveness live = nullptr) {
    auto& s = checked();
    using Attached = typename detail::Shared<T>::Attached;
    std::vector<std::shared_ptr<Attached>> current;
    {
      std::lock_guard lock(s.mutex);
      current = s.sinks;
    }
    std::vector<std::shared_ptr<Attached>> gone;  // destroyed unlocked, after the guard below
    for (auto& attached : current) {
      if (attached->live && !attached->live()) gone.push_back(attached);
    }
    std::lock_guard lock(s.mutex);
    if (!gone.empty()) {
      std::erase_if(s.sinks,
                    [&](const auto& held) { return std::ranges::find(gone, held) != gone.end(); });
    }
    s.sinks.push_back(std::make_shared<Attached>(Attached{std::move(sink), std::move(live)}));
  }

  // A new receiver that gets the values sent from now on.
  Receiver<T> subscribe() {
    auto& s = checked();
    std::lock_guard lock(s.mutex);
    ++s.receivers;
    return Receiver<T>(handle_.shared(), s.tail);
  }

  // Receivers and sinks.
  std::size_t receiver_count() const {
    auto& s = checked();
    std::lock_guard lock(s.mutex);
    return s.receivers + s.sinks.size();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : handle_(std::move(shared)) {}

  detail::Shared<T>& checked() const {
    return handle_.get("broadcast::Sender used after being moved from");
  }

  // Puts `value` into the ring for the receivers and wakes the waiting ones; unlocks.
  static void push(detail::Shared<T>& s, std::unique_lock<std::mutex>& lock, T value,
                   std::optional<T>& replaced) {
    auto& slot = s.slot(s.tail);
    replaced = std::exchange(slot.value, std::move(value));
    slot.unread = s.receivers;
    ++s.tail;
    const bool wake = s.receivers_waiting > 0;
    lock.unlock();
    if (wake) s.readable.notify_all();
  }

  runtime::detail::SenderHandle<detail::Shared<T>> handle_;
};

template <typename T>
class Receiver {
 public:
  // The next value, waiting for one; Lagged{n} when n values were pushed out of the ring
  // before this receiver read them (the next call gives the oldest value kept); Closed
  // once every sender is gone and everything kept has been read.
  RecvResult<T> recv() {
    auto& s = checked();
    std::unique_lock lock(s.mutex);
    for (;;) {
      if (auto result = take(s)) return std::move(*result);
      ++s.receivers_waiting;
      s.readable.wait(lock);
      --s.receivers_waiting;
    }
  }

  // As recv, but nullopt instead of waiting when nothing new was sent.
  std::optional<RecvResult<T>> try_recv() {
    auto& s = checked();
    std::lock_guard lock(s.mutex);
    return take(s);
  }

 private:
  friend class Sender<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t next)
      : handle_(std::move(shared), next) {}

  detail::Shared<T>& checked() const {
    return handle_.get("broadcast::Receiver used after being moved from");
  }

  // One step under the lock: a lag, a value, Closed, or nullopt when there is nothing yet.
  std::optional<RecvResult<T>> take(detail::Shared<T>& s) {
    std::uint64_t& next = handle_.cursor();
    const std::uint64_t oldest = s.oldest();
    if (next < oldest) {
      const std::uint64_t missed = oldest - next;
      next = oldest;
      return RecvResult<T>(Lagged{missed});
    }
    if (next < s.tail) {
      auto& slot = s.slot(next++);
      if (--slot.unread > 0) return RecvResult<T>(std::in_place_index<0>, *slot.value);
      RecvResult<T> last(std::in_place_index<0>, std::move(*slot.value));
      slot.value.reset();
      return last;
    }
    if (s.senders == 0) return RecvResult<T>(Closed{});
    return std::nullopt;
  }

  // Its cursor is the seq of the next value this receiver reads.
  runtime::detail::ReceiverHandle<detail::Shared<T>, std::uint64_t> handle_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> detail::make_channel(std::size_t capacity) {
  auto shared = std::make_shared<Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(std::move(shared), 0)};
}

// A stream that keeps the last `capacity` values (at least 1) for its receivers.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  VZ_CHECK(capacity > 0, "broadcast::channel needs a capacity of at least 1");
  return detail::make_channel<T>(capacity);
}

}  // namespace host::runtime::broadcast
