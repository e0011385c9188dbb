#include "host/runtime/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/host/runtime_support.h"

namespace host::runtime::broadcast {
namespace {

using namespace std::chrono_literals;

using test_support::await;
using test_support::kHang;
using test_support::let_it_block;

// What a receiver gives without waiting, rendered as "1 2 lag:3 closed".
template <typename T>
std::string drain(Receiver<T>& rx) {
  std::string out;
  while (auto r = rx.try_recv()) {
    if (!out.empty()) out += ' ';
    if (auto* v = std::get_if<0>(&*r)) {
      out += std::to_string(*v);
    } else if (auto* lag = std::get_if<Lagged>(&*r)) {
      out += "lag:" + std::to_string(lag->missed);
    } else {
      out += "closed";
      break;
    }
  }
  return out;
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  auto [tx, first] = channel<int>(8);
  auto second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  for (int i = 1; i <= 3; ++i) {
    auto reached = tx.send(i);
    ASSERT_TRUE(reached.has_value());
    EXPECT_EQ(*reached, 2u);
  }
  EXPECT_EQ(drain(first), "1 2 3");
  EXPECT_EQ(drain(second), "1 2 3");
}

TEST(Broadcast, AReceiverMoreThanCapacityBehindIsToldHowManyItMissed) {
  struct Case {
    const char* name;
    int sent;
    const char* seen;
  };
  const Case cases[] = {
      {"exactly capacity", 4, "1 2 3 4"},
      {"capacity + 1", 5, "lag:1 2 3 4 5"},
      {"far behind", 10, "lag:6 7 8 9 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = channel<int>(4);
    auto keeps_up = tx.subscribe();
    std::string kept_up;
    for (int i = 1; i <= c.sent; ++i) {
      ASSERT_TRUE(tx.send(i).has_value());
      kept_up += (i > 1 ? " " : "") + drain(keeps_up);
    }
    EXPECT_EQ(drain(rx), c.seen);
    EXPECT_EQ(drain(rx), "");
    std::string all;
    for (int i = 1; i <= c.sent; ++i) all += (i > 1 ? " " : "") + std::to_string(i);
    EXPECT_EQ(kept_up, all);                // reading as it goes, a receiver never lags
    ASSERT_TRUE(tx.send(100).has_value());  // after a lag the receiver follows again
    EXPECT_EQ(drain(rx), "100");
  }
}

TEST(Broadcast, AReceiverSubscribedAfterASendDoesNotSeeIt) {
  auto [tx, early] = channel<int>(4);
  ASSERT_TRUE(tx.send(1).has_value());
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(2).has_value());
  EXPECT_EQ(drain(early), "1 2");
  EXPECT_EQ(drain(late), "2");
}

TEST(Broadcast, SendWithoutReceiversFailsUntilSomeoneSubscribes) {
  auto [tx, rx] = channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto none = tx.send(1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), SendError::NoReceivers);
  auto again = tx.subscribe();
  auto reached = tx.send(2);
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(*reached, 1u);
  EXPECT_EQ(drain(again), "2");
}

TEST(Broadcast, ClosedComesAfterEverythingKeptOnceTheLastSenderIsGone) {
  auto [tx, rx] = channel<int>(2);
  auto lagging = tx.subscribe();
  auto copy = tx;
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(drain(rx), "1 2");
  ASSERT_TRUE(tx.send(3).has_value());
  { auto gone = std::move(tx); }  // a copy still holds the stream open
  EXPECT_EQ(drain(rx), "3");
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(rx), "closed");
  EXPECT_EQ(drain(lagging), "lag:1 2 3 closed");
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv()));  // and it stays closed
}

TEST(Broadcast, RecvWakesForAValueOrTheEndInEitherOrder) {
  for (bool close : {false, true}) {
    for (bool receiver_blocks_first : {false, true}) {
      SCOPED_TRACE(testing::Message() << (close ? "last sender goes" : "value sent")
                                      << ", blocked first " << receiver_blocks_first);
      auto [tx, rx] = channel<int>(4);
      auto other = tx.subscribe();
      auto act = [&, &tx = tx] {
        if (close) {
          auto gone = std::move(tx);
        } else {
          ASSERT_TRUE(tx.send(7).has_value());
        }
      };
      if (!receiver_blocks_first) act();
      std::latch started(2);
      auto recv_on_thread = [&](Receiver<int>& r) {
        return std::async(std::launch::async, [&] {
          started.count_down();
          return r.recv();
        });
      };
      auto a = recv_on_thread(rx);
      auto b = recv_on_thread(other);
      started.wait();
      if (receiver_blocks_first) {
        let_it_block();
        act();
      }
      for (auto* f : {&a, &b}) {
        auto r = await(*f);
        if (close) {
          EXPECT_TRUE(std::holds_alternative<Closed>(r));
        } else {
          ASSERT_EQ(r.index(), 0u);
          EXPECT_EQ(std::get<0>(r), 7);
        }
      }
    }
  }
}

// Under contention a receiver may lag, but what it sees always adds up: values in
// sending order, gaps exactly as long as the reported lag, and the end after the last.
TEST(Broadcast, ConcurrentReceiversAccountForEveryValue) {
  constexpr int kValues = 20000;
  constexpr int kReceivers = 4;
  auto [tx, first] = channel<int>(16);
  std::vector<Receiver<int>> receivers;
  receivers.push_back(std::move(first));
  for (int i = 1; i < kReceivers; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::thread> threads;
  for (auto& rx : receivers) {
    threads.emplace_back([&rx] {
      std::uint64_t expected = 0;
      for (;;) {
        auto r = rx.recv();
        if (std::holds_alternative<Closed>(r)) break;
        if (auto* lag = std::get_if<Lagged>(&r)) {
          ASSERT_GT(lag->missed, 0u);
          expected += lag->missed;
          continue;
        }
        ASSERT_EQ(static_cast<std::uint64_t>(std::get<0>(r)), expected);
        ++expected;
      }
      EXPECT_EQ(expected, static_cast<std::uint64_t>(kValues));
    });
  }
  for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { auto gone = std::move(tx); }
  for (auto& t : threads) t.join();
}

TEST(Broadcast, AValueIsReleasedOnceEveryReceiverReadOrDroppedIt) {
  auto [tx, a] = channel<std::shared_ptr<int>>(4);
  auto b = tx.subscribe();
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(item).has_value());
  EXPECT_EQ(item.use_count(), 2);
  { auto r = a.recv(); }
  EXPECT_EQ(item.use_count(), 2);  // b has yet to read it
  { auto gone = std::move(b); }
  EXPECT_EQ(item.use_count(), 1);
}

}  // namespace
}  // namespace host::runtime::broadcast

namespace host::runtime::broadcast {
namespace {

// A sink gets every value from its attaching on, on the sending thread, until it declines
// one or the last sender goes; then it is destroyed, which a relay sees as its end.
TEST(BroadcastSink, GetsValuesUntilItDeclinesOrTheStreamCloses) {
  auto [tx, rx] = channel<int>(4);
  ASSERT_TRUE(tx.send(0).has_value());
  std::vector<int> kept, declined;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  tx.attach([&kept, alive](const int& v) {
    kept.push_back(v);
    return true;
  });
  alive.reset();
  tx.attach([&declined](const int& v) {
    declined.push_back(v);
    return v < 2;
  });
  EXPECT_EQ(tx.receiver_count(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(tx.send(i).value(), i <= 2 ? 3u : 2u);
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(declined, (std::vector<int>{1, 2}));
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(drain(rx), "0 1 2 3");

  // Sinks alone take values; nothing is kept in the ring for receivers that are gone.
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(4).value(), 1u);
  EXPECT_EQ(kept.back(), 4);
  EXPECT_FALSE(watch.expired());
  { auto last = std::move(tx); }
  EXPECT_TRUE(watch.expired());
}

// A sink whose liveness test fails is detached (and destroyed) at the next attach, without a
// value being sent; one without a test, or whose test holds, stays.
TEST(BroadcastSink, ADeadSinkGoesAtTheNextAttach) {
  auto [tx, rx] = channel<int>(4);
  bool first_live = true;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  tx.attach([held](const int&) { return true; }, [&first_live] { return first_live; });
  held.reset();
  tx.attach([](const int&) { return true; });
  EXPECT_EQ(tx.receiver_count(), 3u);
  first_live = false;
  EXPECT_FALSE(watch.expired());
  std::vector<int> third;
  tx.attach(
      [&third](const int& v) {
        third.push_back(v);
        return true;
      },
      [] { return true; });
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(tx.receiver_count(), 3u);  // the receiver, the second sink and the third
  EXPECT_EQ(tx.send(7).value(), 3u);
  EXPECT_EQ(third, (std::vector<int>{7}));
}

// Sends from several threads reach a sink one at a time and in the order receivers see.
TEST(BroadcastSink, ConcurrentSendsReachASinkInStreamOrder) {
  constexpr int kThreads = 4, kEach = 500;
  auto [tx, rx] = channel<int>(kThreads * kEach);
  std::vector<int> seen;  // written by one sink call at a time
  tx.attach([&seen](const int& v) {
    seen.push_back(v);
    return true;
  });
  std::latch start(kThreads);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&start, sender = tx, t]() mutable {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(sender.send(t * kEach + i).has_value());
    });
  }
  for (auto& s : senders) s.join();
  std::vector<int> received;
  while (auto r = rx.try_recv()) received.push_back(std::get<0>(*r));
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(seen, received);
}

}  // namespace
}  // namespace host::runtime::broadcast
