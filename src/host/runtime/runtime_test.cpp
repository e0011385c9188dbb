#include "host/runtime/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "support/sync.h"
#include "testing/host/runtime_support.h"

namespace host::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::await;
using test_support::kHang;

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(TaskSet, RunsTheTaskOnAThreadNamedAfterIt) {
  TaskSet tasks;
  struct Case {
    const char* name;
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {"short", "saver", "saver"},
      {"cut to 15 bytes", "tab-event-forwarder", "tab-event-forwa"},
      {"cut before a split character", "abcdefghijklmn\xC3\xA9", "abcdefghijklmn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::pair<std::string, std::thread::id>> seen;
    ASSERT_TRUE(tasks.spawn(c.given, [&seen](std::stop_token) {
      seen.set_value({current_thread_name(), std::this_thread::get_id()});
    }));
    auto [name, id] = await(seen.get_future());
    EXPECT_EQ(name, c.shown);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Standard error redirected into a pipe while it lives, so a test can read what a
// task reports there.
class StderrPipe {
 public:
  StderrPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  ~StderrPipe() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything up to and including the first newline (waits for it, within kHang).
  std::string read_line() {
    std::string line;
    pollfd p{fds_[0], POLLIN, 0};
    char c;
    while (line.empty() || line.back() != '\n') {
      if (poll(&p, 1, static_cast<int>(kHang / 1ms)) != 1 || ::read(fds_[0], &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(TaskSet, AFailingTaskEndsAloneReportsItAndLeavesItsLockUnusable) {
  TaskSet tasks;
  auto lock = std::make_shared<support::sync::Mutex<int>>(0);
  std::string report;
  {
    StderrPipe stderr_pipe;
    ASSERT_TRUE(tasks.spawn("failing", [lock](std::stop_token) {
      auto guard = lock->lock();
      throw std::runtime_error("disk on fire");
    }));
    report = stderr_pipe.read_line();
  }
  EXPECT_EQ(report, "task \"failing\" failed: disk on fire\n");
  EXPECT_EQ(lock->lock().error(), support::sync::LockError::Unusable);
  // The process lives on and other tasks still run.
  EXPECT_EQ(block_on(spawn_blocking([] { return 1; })), 1);
}

TEST(SpawnBlocking, DeliversTheResultOrTheExceptionToTheWaiter) {
  auto caller = std::this_thread::get_id();
  auto other_thread = spawn_blocking([caller] { return std::this_thread::get_id() != caller; });
  EXPECT_TRUE(block_on(std::move(other_thread)));

  auto text = spawn_blocking([] { return std::string("done"); });
  EXPECT_EQ(block_on(std::move(text)), "done");

  bool ran = false;
  block_on(spawn_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(ran);

  // A type of its own shows that the waiter gets the exception `f` threw, not a
  // broken-promise error. (It carries no data: ThreadSanitizer cannot see the reference
  // count the standard library keeps for an exception handed between threads, and would
  // flag the worker freeing data the waiter had read.)
  struct NoWindow {};
  auto failing = spawn_blocking([]() -> int { throw NoWindow{}; });
  EXPECT_THROW(block_on(std::move(failing)), NoWindow);
}

// Out of threads, a task is reported back unrun and the process goes on; the next start
// works again.
TEST(TaskSet, AThreadThatCannotStartIsReportedNotThrown) {
  TaskSet tasks;
  auto ran = std::make_shared<std::atomic<bool>>(false);
  test_hooks::fail_next_thread_starts(1);
  auto refused = tasks.spawn("refused", [ran](std::stop_token) { ran->store(true); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (SpawnError{"refused", EAGAIN}));
  EXPECT_EQ(refused.error().text(),
            "Failed to start task \"refused\": Resource temporarily unavailable");

  test_hooks::fail_next_thread_starts(1);
  auto waited = spawn_blocking([ran] {
    ran->store(true);
    return 1;
  });
  try {
    waited.get();
    ADD_FAILURE() << "the future of a task that never started gave a value";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to start task \"blocking\": "))
        << e.what();
  }
  EXPECT_FALSE(ran->load());

  std::promise<void> done;
  ASSERT_TRUE(tasks.spawn("after", [&done](std::stop_token) { done.set_value(); }));
  await(done.get_future());
}

// The owner's stop reaches tasks that wait in each of the stop-aware waits, whether the
// stop comes before the wait starts or while it waits; joining then returns with every
// task ended, what the tasks held released, and later starts refused.
TEST(TaskSet, StopAndJoinEndsTasksWaitingInEachStopAwareWait) {
  using Wait = std::function<void(std::stop_token)>;
  struct Case {
    const char* name;
    Wait wait;
  };
  auto [tx, rx] = mpsc::unbounded<int>();
  auto receiver = std::make_shared<mpsc::Receiver<int>>(std::move(rx));
  const Case cases[] = {
      {"sleep", [](std::stop_token stop) { EXPECT_FALSE(sleep(std::chrono::hours(1), stop)); }},
      {"interval",
       [](std::stop_token stop) {
         Interval every_hour(std::chrono::hours(1));
         if (!every_hour.tick(stop)) return;  // stopped before the first tick
         EXPECT_EQ(every_hour.tick(stop), std::nullopt);
       }},
      {"recv_until",
       [receiver](std::stop_token stop) {
         auto got = receiver->recv_until(Clock::now() + std::chrono::hours(1), stop);
         EXPECT_TRUE(std::holds_alternative<mpsc::Closed>(got));
       }},
  };
  for (const bool stop_first : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (stop_first ? ", stopped before the wait" : ", stopped once it runs"));
      TaskSet tasks;
      auto held = std::make_shared<int>(0);
      std::promise<void> waiting;
      std::promise<void> go;
      auto go_future = go.get_future().share();
      ASSERT_TRUE(tasks.spawn("waiter", [&, held, go_future](std::stop_token stop) {
        waiting.set_value();
        go_future.wait();
        c.wait(stop);
      }));
      await(waiting.get_future());
      EXPECT_EQ(tasks.running(), 1u);
      if (stop_first) tasks.request_stop();
      go.set_value();
      tasks.stop_and_join();
      EXPECT_EQ(tasks.running(), 0u);
      EXPECT_EQ(held.use_count(), 1) << "the task's closure outlived the join";
      auto late = tasks.spawn("late", [](std::stop_token) {});
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().text(), "Failed to start task \"late\": Operation canceled");
    }
  }
  // The stop never ends the queue for good: a value sent later is still there.
  ASSERT_TRUE(tx.send(7));
  EXPECT_EQ(receiver->recv(), 7);
}

TEST(Sleep, WaitsAtLeastTheDurationAndNotForNonPositiveOnes) {
  const auto start = Clock::now();
  sleep(15ms);
  EXPECT_GE(Clock::now() - start, 15ms);
  sleep(0ms);
  sleep(-5ms);
  std::stop_source stop;
  const auto stoppable = Clock::now();
  EXPECT_TRUE(sleep(15ms, stop.get_token()));
  EXPECT_GE(Clock::now() - stoppable, 15ms);
  EXPECT_TRUE(sleep(0ms, stop.get_token()));
  stop.request_stop();
  EXPECT_FALSE(sleep(0ms, stop.get_token()));
}

// With a period of an hour the test can only finish if the first tick is immediate.
TEST(Interval, FirstTickIsImmediate) {
  const auto before = Clock::now();
  auto due = spawn_blocking([] {
    Interval every_hour(std::chrono::hours(1));
    return every_hour.tick();
  });
  const auto first = await(std::move(due));
  EXPECT_GE(first, before);
  EXPECT_LE(first, Clock::now());
}

// After a stall of several periods the missed ticks come in a burst, each at its place
// in the schedule fixed at creation, rather than being skipped or the schedule moving.
TEST(Interval, CatchesUpTicksMissedDuringAStall) {
  constexpr auto kPeriod = 10ms;
  Interval interval(kPeriod);
  const auto start = interval.tick();
  std::this_thread::sleep_for(6 * kPeriod);
  const auto stall_end = Clock::now();
  for (int k = 1; k <= 8; ++k) {
    const auto due = interval.tick();
    const auto returned = Clock::now();
    EXPECT_EQ(due, start + k * kPeriod) << "tick " << k;
    EXPECT_GE(returned, due) << "tick " << k << " came early";
    if (k <= 6) {
      EXPECT_LE(due, stall_end) << "tick " << k << " was not overdue";
    }
  }
}

}  // namespace
}  // namespace host::runtime

namespace host::runtime {
namespace {

// A queue, stream or interval that could never work is a programming error, stopped at
// once with a message rather than left to hang its first user.
TEST(RuntimeDeathTest, RejectsZeroCapacitiesAndPeriods) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mpsc::bounded<int>(0), "mpsc::bounded needs a capacity of at least 1");
  EXPECT_DEATH(broadcast::channel<int>(0), "broadcast::channel needs a capacity of at least 1");
  EXPECT_DEATH(Interval(std::chrono::milliseconds(0)), "Interval needs a positive period");
}

}  // namespace
}  // namespace host::runtime
