/*
 * Runs WorkPool against a real TaskSet spawner. Jobs are held on a Gate so the tests can pin down
 * the counts of threads, running jobs and queued jobs, then the gate is opened. The tests check
 * that every job runs, that sources take turns within per_source, that idle threads end after
 * linger, and that close(), a failed thread start and a stop request each leave queued jobs unrun.
 */
#include "host/runtime/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "host/runtime/runtime.h"
#include "testing/eventually.h"
#include "testing/gate.h"
#include "testing/host/runtime_support.h"

namespace host::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::await;
using testing_support::eventually;

using testing_support::Gate;

TEST(WorkPool, ThousandsOfJobsFromManySourcesRunOnTheBoundedThreadsAndAllRun) {
  TaskSet tasks;
  // The per-source caps would allow 25 × 2 = 50 jobs at once, so the four workers are the real
  // limit here.
  WorkPool pool(tasks.spawner(), {.workers = 4, .per_source = 2});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(pool.submit("view-" + std::to_string(i % 25), [&] {
      gate.wait();
      ++done;
    }));
  }
  // Four jobs hold the four threads, so 5000 − 4 = 4996 stay queued and no extra task was started.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 4; }));
  EXPECT_EQ(pool.threads(), 4u);
  EXPECT_EQ(tasks.running(), 4u);
  EXPECT_EQ(pool.queued(), 4996u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done.load() == 5000; }));
  tasks.stop_and_join();
}

// A source's backlog waits its turn: another source's job starts on the next free thread,
// and one source never has more than its share running.
TEST(WorkPool, SourcesTakeTurnsAndEachRunsAtMostItsShare) {
  TaskSet tasks;
  // There are three threads but a share of two per source. The third thread finds flood out of
  // line and waits, which leaves it free for the probe.
  WorkPool pool(tasks.spawner(), {.workers = 3, .per_source = 2});
  Gate flood_gate;
  std::atomic<int> flood_running{0};
  std::atomic<int> flood_most{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.submit("flood", [&] {
      const int now = ++flood_running;
      int most = flood_most.load();
      // Records the most flood jobs seen running at once. A failed compare_exchange_weak reloads
      // `most`, and the loop stops once `most` is at least `now`.
      while (now > most && !flood_most.compare_exchange_weak(most, now)) {
      }
      flood_gate.wait();
      --flood_running;
    }));
  }
  ASSERT_TRUE(eventually([&] { return flood_gate.waiting() == 2; }));
  std::promise<void> probe;
  // All three workers are already started, so submit only wakes the waiting thread. That thread
  // takes the probe because flood is not in line.
  ASSERT_TRUE(pool.submit("probe", [&] { probe.set_value(); }));
  await(probe.get_future());  // ran while the flood's 198 other jobs wait
  EXPECT_EQ(flood_most.load(), 2);
  flood_gate.open();
  EXPECT_TRUE(eventually([&] { return pool.queued() == 0 && flood_running.load() == 0; }));
  EXPECT_EQ(flood_most.load(), 2);
  tasks.stop_and_join();
}

TEST(WorkPool, ThreadsEndWithoutWorkAndCloseDropsWhatIsQueued) {
  TaskSet tasks;
  // A 20ms linger lets the single thread end soon after its only job, so the next submit must
  // start a new thread.
  WorkPool pool(tasks.spawner(), {.workers = 1, .per_source = 1, .linger = 20ms});
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit("a", [&] { ran.set_value(); }));
  await(ran.get_future());
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0 && tasks.running() == 0; }));

  // One job holds the thread; the queued one is dropped by close(), unrun, and what it held
  // is released.
  Gate gate;
  ASSERT_TRUE(pool.submit("a", [&] { gate.wait(); }));
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  bool second_ran = false;
  // The closure is the only owner of `held`, so `watch` expires only when close() destroys the
  // dropped job.
  ASSERT_TRUE(pool.submit("b", [&second_ran, held = std::move(held)] { second_ran = true; }));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  pool.close();
  EXPECT_TRUE(watch.expired());
  auto refused = pool.submit("c", [] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (SpawnError{"command", ECANCELED}));
  gate.open();
  tasks.stop_and_join();
  EXPECT_FALSE(second_ran);
}

TEST(WorkPool, AJobThatCannotGetAThreadIsRefusedAndAStopEndsTheThreads) {
  {
    TaskSet tasks;
    WorkPool pool(tasks.spawner(), {.workers = 2, .per_source = 1});
    // The one thread start that submit tries fails with EAGAIN. With no thread left, submit takes
    // the job back out of the queue before returning the error.
    test_hooks::fail_next_thread_starts(1);
    bool ran = false;
    auto refused = pool.submit("a", [&] { ran = true; });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EAGAIN);
    EXPECT_EQ(pool.queued(), 0u);
    tasks.stop_and_join();
    EXPECT_FALSE(ran);
  }
  // Stopped threads take no further job; the owner then closes the pool.
  TaskSet tasks;
  WorkPool pool(tasks.spawner(), {.workers = 1, .per_source = 1});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit("a", [&] {
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(pool.submit("a", [&] { ++ran; }));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  // The stop is requested while the first job still runs, so its thread ends before taking the
  // second job. That job stays queued until close().
  tasks.request_stop();
  gate.open();
  tasks.stop_and_join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool.queued(), 1u);
  pool.close();
  EXPECT_EQ(pool.queued(), 0u);
}

}  // namespace
}  // namespace host::runtime
