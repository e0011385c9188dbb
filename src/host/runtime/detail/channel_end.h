// The handles that the ends of a channel are made of; each holds the channel's shared
// state (`Shared`) and lets go of it by the channel's own rules.
//
// SenderHandle: copied freely. Every handle counts in `Shared::senders`, under
// `Shared::mutex`. When the last one goes, `Shared::on_last_sender()` runs under that lock
// (what it returns is destroyed once the lock is released) and the receivers waiting on
// `Shared::readable` are woken.
//
// ReceiverHandle: moved, never copied. It keeps the receiver's own position in the channel
// (`Cursor`) and, when it is destroyed or assigned over, calls `Shared::drop_receiver(cursor)`
// once.
//
// A handle moved from holds nothing; using it is a programming error, reported with the
// text given to get().
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "support/check.h"

namespace host::runtime::detail {

template <typename Shared>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  SenderHandle(const SenderHandle& other) : shared_(other.shared_) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  SenderHandle(SenderHandle&& other) noexcept = default;
  // By value: one operator for copy and move; the old handle is released.
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~SenderHandle() { release(); }

  Shared& get(const char* used_after_move) const {
    VZ_CHECK(shared_ != nullptr, used_after_move);
    return *shared_;
  }
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  void release() noexcept {
    if (!shared_) return;
    bool last;
    decltype(shared_->on_last_sender()) leftovers{};  // destroyed unlocked
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
      if (last) leftovers = shared_->on_last_sender();
    }
    if (last) shared_->readable.notify_all();
    shared_.reset();
  }

  std::shared_ptr<Shared> shared_;
};

template <typename Shared, typename Cursor = std::monostate>
class ReceiverHandle {
 public:
  explicit ReceiverHandle(std::shared_ptr<Shared> shared, Cursor cursor = {})
      : shared_(std::move(shared)), cursor_(std::move(cursor)) {}
  ReceiverHandle(ReceiverHandle&& other) noexcept
      : shared_(std::move(other.shared_)), cursor_(std::move(other.cursor_)) {}
  ReceiverHandle& operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      cursor_ = std::move(other.cursor_);
    }
    return *this;
  }
  ReceiverHandle(const ReceiverHandle&) = delete;
  ReceiverHandle& operator=(const ReceiverHandle&) = delete;
  ~ReceiverHandle() { release(); }

  Shared& get(const char* used_after_move) const {
    VZ_CHECK(shared_ != nullptr, used_after_move);
    return *shared_;
  }
  Cursor& cursor() { return cursor_; }

 private:
  void release() noexcept {
    if (!shared_) return;
    shared_->drop_receiver(cursor_);
    shared_.reset();
  }

  std::shared_ptr<Shared> shared_;
  Cursor cursor_;
};

}  // namespace host::runtime::detail
