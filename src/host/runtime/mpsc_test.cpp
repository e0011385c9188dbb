/*
 * Tests mpsc queues across threads: delivery whichever side comes first, per-sender order under
 * contention, the queue ending only after the last sender goes and queued values drain, timeouts
 * and the random pick when two outcomes are ready, bounded senders waiting for room, and dropping
 * the receiver. Blocking tests start a thread behind a latch, call let_it_block, then act, and
 * collect the result with await.
 */
#include "host/runtime/mpsc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime/runtime.h"
#include "testing/host/runtime_support.h"

namespace host::runtime::mpsc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::await;
using test_support::kHang;
using test_support::let_it_block;

TEST(Mpsc, RecvGetsAValueSentBeforeOrAfterItBlocks) {
  // Both orders are run because recv takes different paths: with a value queued it returns without
  // waiting, otherwise it waits on readable and depends on the sender's wake-up.
  for (bool receiver_blocks_first : {false, true}) {
    SCOPED_TRACE(receiver_blocks_first ? "receiver blocked first" : "value queued first");
    auto [tx, rx] = bounded<std::string>(4);
    if (!receiver_blocks_first) {
      ASSERT_TRUE(tx.send("early").has_value());
    }
    std::latch started(1);
    // The latch only shows that the thread has started, not that recv already waits.
    auto got = std::async(std::launch::async, [&, &rx = rx] {
      started.count_down();
      return rx.recv();
    });
    started.wait();
    if (receiver_blocks_first) {
      let_it_block();
      ASSERT_TRUE(tx.send("late").has_value());
    }
    EXPECT_EQ(await(got), receiver_blocks_first ? "late" : "early");
  }
}

TEST(Mpsc, ManySendersKeepTheirOrderAndTheQueueEndsAfterTheLast) {
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  // Capacity 8 against 8000 values makes the senders wait for room often, so the writable wake-ups
  // are exercised too.
  auto [tx, rx] = bounded<std::pair<int, int>>(8);
  std::vector<std::thread> senders;
  for (int id = 0; id < kSenders; ++id) {
    // Each copy raises Shared::senders, so the recv loop below can end only when all five handles
    // are gone.
    senders.emplace_back([id, tx = tx]() mutable {  // each thread owns a copy
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({id, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }  // only the threads' copies keep the queue open now
  std::vector<int> next(kSenders, 0);
  int total = 0;
  while (auto v = rx.recv()) {
    // Values from different senders may interleave, but each sender's own i must arrive as 0, 1, 2
    // and so on; next holds the expected i for each sender.
    ASSERT_EQ(v->second, next[v->first]) << "sender " << v->first;
    ++next[v->first];
    ++total;
  }
  // The recv loop ends only once each thread's copy of tx is destroyed as its thread finishes, so
  // the joins here do not wait on a full queue.
  for (auto& t : senders) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Mpsc, ValuesQueuedBeforeTheLastSenderWentAreStillDelivered) {
  auto [tx, rx] = unbounded<int>();
  auto copy = tx;
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { auto gone = std::move(tx); }
  ASSERT_EQ(rx.try_recv(), 1);  // a copy still holds the queue open
  { auto gone = std::move(copy); }
  // With copy gone, senders is 0, yet recv still yields 2: nullopt comes only after the queue is
  // drained.
  EXPECT_EQ(rx.recv(), 2);
  // With a value queued and a far deadline, recv_until returns the value (index 0) without waiting
  // and without flipping the coin.
  auto third = rx.recv_until(Clock::now() + kHang);
  ASSERT_EQ(third.index(), 0u);
  EXPECT_EQ(std::get<0>(third), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  // Closed, not Timeout: the deadline is far off, so the coin is never flipped.
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv_until(Clock::now() + kHang)));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Mpsc, TheLastSenderGoingWakesAWaitingReceiver) {
  for (bool with_deadline : {false, true}) {
    for (bool receiver_blocks_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << "recv_until " << with_deadline << ", blocked first "
                                      << receiver_blocks_first);
      auto [tx, rx] = bounded<int>(1);
      auto copy = tx;
      { auto gone = std::move(tx); }  // a copy going is not the end
      auto drop_the_last = [&copy] { auto gone = std::move(copy); };
      // Dropped before the receive starts, recv and recv_until see senders already at 0 and return
      // without waiting.
      if (!receiver_blocks_first) drop_the_last();
      std::latch started(1);
      auto closed = std::async(std::launch::async, [&, &rx = rx] {
        started.count_down();
        if (with_deadline)
          return std::holds_alternative<Closed>(rx.recv_until(Clock::now() + kHang));
        return !rx.recv().has_value();
      });
      started.wait();
      if (receiver_blocks_first) {
        let_it_block();
        drop_the_last();
      }
      EXPECT_TRUE(await(closed));
    }
  }
}

TEST(Mpsc, RecvUntilTimesOutWithoutLosingALaterValue) {
  auto [tx, rx] = bounded<int>(2);
  const auto deadline = Clock::now() + 30ms;
  EXPECT_TRUE(std::holds_alternative<Timeout>(rx.recv_until(deadline)));
  EXPECT_GE(Clock::now(), deadline);
  ASSERT_TRUE(tx.send(5).has_value());
  // The timed-out call left the queue usable: a value sent afterwards is received.
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Mpsc, RecvUntilGetsAValueSentWhileItWaits) {
  auto [tx, rx] = bounded<int>(2);
  std::latch started(1);
  auto got = std::async(std::launch::async, [&, &rx = rx] {
    started.count_down();
    return rx.recv_until(Clock::now() + kHang);
  });
  started.wait();
  let_it_block();
  ASSERT_TRUE(tx.send(9).has_value());
  auto result = await(got);
  ASSERT_EQ(result.index(), 0u);
  EXPECT_EQ(std::get<0>(result), 9);
}

// A value queued and a deadline already passed: both outcomes must occur (the odds of
// missing one in 200 fair picks are 2^-199), and a value not picked stays queued.
TEST(Mpsc, RecvUntilPicksAtRandomWhenValueAndDeadlineAreBothReady) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  int values = 0;
  int timeouts = 0;
  for (int i = 0; i < 200 && (values == 0 || timeouts == 0); ++i) {
    // A deadline 1ms in the past makes expired true while a value is ready, so each call flips the
    // coin.
    auto r = rx.recv_until(Clock::now() - 1ms);
    if (std::holds_alternative<Timeout>(r)) {
      ++timeouts;
      continue;
    }
    ASSERT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), 1);
    ++values;
    // A value that was taken is queued again; with capacity 1, try_send succeeds only because the
    // queue is empty again.
    ASSERT_TRUE(tx.try_send(1).has_value());
  }
  EXPECT_GT(values, 0);
  EXPECT_GT(timeouts, 0);
  EXPECT_EQ(rx.try_recv(), 1);  // the last value is still queued
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Mpsc, ClosedAndAPassedDeadlineGiveOneOfTheTwoNeverAValue) {
  auto [tx, rx] = unbounded<int>();
  { auto gone = std::move(tx); }
  bool closed = false;
  bool timeout = false;
  for (int i = 0; i < 200 && !(closed && timeout); ++i) {
    auto r = rx.recv_until(Clock::now() - 1ms);
    // With senders at 0 and the queue empty, ready is true, so the coin picks Timeout or Closed
    // and never a value.
    ASSERT_NE(r.index(), 0u);
    closed |= std::holds_alternative<Closed>(r);
    timeout |= std::holds_alternative<Timeout>(r);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(timeout);
}

TEST(Mpsc, BoundedSendWaitsForRoomUntilARecv) {
  auto [tx, rx] = bounded<int>(1);
  // Capacity 1 with one value queued: the second send must wait on writable until recv pops and
  // notifies.
  ASSERT_TRUE(tx.send(1).has_value());
  std::atomic<bool> sent{false};
  std::latch started(1);
  auto second = std::async(std::launch::async, [&, &tx = tx] {
    started.count_down();
    auto r = tx.send(2);
    sent = true;
    return r.has_value();
  });
  started.wait();
  let_it_block();
  EXPECT_FALSE(sent.load()) << "send returned while the queue was full";
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(await(second));
  EXPECT_EQ(rx.recv(), 2);
}

TEST(Mpsc, ASenderWaitingForRoomFailsWhenTheReceiverGoes) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  std::latch started(1);
  auto blocked = std::async(std::launch::async, [&, &tx = tx] {
    started.count_down();
    return tx.send(2);
  });
  started.wait();
  let_it_block();
  { auto gone = std::move(rx); }
  auto r = await(blocked);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SendError::Closed);
}

TEST(Mpsc, TrySendReportsFullThenClosed) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), TrySendError::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(tx.try_send(3).has_value());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }  // full and closed: closed wins
  EXPECT_TRUE(tx.is_closed());
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), TrySendError::Closed);
  auto send = tx.send(4);
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error(), SendError::Closed);
}

TEST(Mpsc, UnboundedNeverFillsAndDroppingTheReceiverReleasesQueuedValues) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(0);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(item).has_value());
  EXPECT_EQ(item.use_count(), 10001);
  { auto gone = std::move(rx); }
  // drop_receiver swaps the queue out and destroys it, releasing every queued copy of item.
  EXPECT_EQ(item.use_count(), 1);
}

TEST(Mpsc, AssignedSendersKeepTheCountRight) {
  auto [tx, rx] = unbounded<int>();
  auto [other_tx, other_rx] = unbounded<int>();
  auto a = tx;
  // The by-value assignment copies other_tx, raising the second queue's count, and the handle
  // swapped out releases the first queue's count.
  a = other_tx;  // a stops counting for the first queue
  { auto gone = std::move(tx); }
  // Only tx and a ever counted for the first queue; with both gone, senders is 0 and recv returns
  // nullopt.
  EXPECT_EQ(rx.recv(), std::nullopt);
  other_tx = std::move(a);  // still one sender of the second queue
  ASSERT_TRUE(other_tx.send(3).has_value());
  EXPECT_EQ(other_rx.try_recv(), 3);
}

}  // namespace
}  // namespace host::runtime::mpsc
