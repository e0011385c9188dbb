#include "host/post_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace host {
namespace {

// A loop stand-in: wakes are counted and the test drains when it likes.
struct Loop {
  std::atomic<int> wakes{0};
  std::shared_ptr<PostQueue> queue =
      std::make_shared<PostQueue>([this](std::shared_ptr<PostQueue>) { ++wakes; });
};

TEST(PostQueue, TasksWaitForTheLoopThenRunInOrderWithOneWakePerBatch) {
  Loop loop;
  std::vector<int> ran;
  ASSERT_TRUE(loop.queue->push([&] { ran.push_back(1); }));
  ASSERT_TRUE(loop.queue->push([&] { ran.push_back(2); }));
  loop.queue->drain();  // not started: nothing runs
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(loop.wakes, 0);

  loop.queue->start();
  EXPECT_EQ(loop.wakes, 1);
  ASSERT_TRUE(loop.queue->push([&] { ran.push_back(3); }));
  EXPECT_EQ(loop.wakes, 1);  // a drain is already due
  loop.queue->drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  ASSERT_TRUE(loop.queue->push([&] { ran.push_back(4); }));
  EXPECT_EQ(loop.wakes, 2);
}

TEST(PostQueue, AnEndedQueueDropsQueuedTasksAndRefusesNewOnes) {
  Loop loop;
  auto witness = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(loop.queue->push([witness, &ran] { ran = true; }));
  loop.queue->start();
  loop.queue->end();
  EXPECT_EQ(witness.use_count(), 1);  // the dropped task's captures are gone
  EXPECT_FALSE(loop.queue->push([&ran] { ran = true; }));
  loop.queue->drain();
  EXPECT_FALSE(ran);
}

TEST(PostQueue, ATaskMayPostAgainAndRunsInTheNextDrain) {
  Loop loop;
  loop.queue->start();
  int runs = 0;
  ASSERT_TRUE(loop.queue->push([&] {
    ++runs;
    ASSERT_TRUE(loop.queue->push([&] { ++runs; }));
  }));
  loop.queue->drain();
  EXPECT_EQ(runs, 1);
  loop.queue->drain();
  EXPECT_EQ(runs, 2);
}

// Pushers on several threads race the loop's drains and its end: every task accepted before
// the end runs exactly once or is dropped by the end, none runs after it.
TEST(PostQueue, PushersRacingDrainsAndTheEnd) {
  Loop loop;
  loop.queue->start();
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<bool> ended{false};
  std::atomic<int> ran_after_end{0};
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (loop.queue->push([&] {
              ++ran;
              if (ended) ++ran_after_end;
            })) {
          ++accepted;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) loop.queue->drain();
  loop.queue->end();
  ended = true;
  for (auto& pusher : pushers) pusher.join();
  loop.queue->drain();
  EXPECT_EQ(ran_after_end, 0);
  EXPECT_LE(ran, accepted);
}

}  // namespace
}  // namespace host
