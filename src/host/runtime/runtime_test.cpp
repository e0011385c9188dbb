#include "host/runtime/runtime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/sync.h"

namespace host::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHang = 30s;  // only so a broken runtime fails instead of hanging

template <typename T>
T await(std::future<T> f) {
  if (f.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "waited " << kHang.count() << " s for a result";
    std::abort();  // the worker still uses locals of this test
  }
  return f.get();
}

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Spawn, RunsTheTaskOnAThreadNamedAfterIt) {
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
    ASSERT_TRUE(spawn(c.given, [&seen] { seen.set_value({current_thread_name(), std::this_thread::get_id()}); }));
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

TEST(Spawn, AFailingTaskEndsAloneReportsItAndLeavesItsLockUnusable) {
  auto lock = std::make_shared<support::sync::Mutex<int>>(0);
  std::string report;
  {
    StderrPipe stderr_pipe;
    ASSERT_TRUE(spawn("failing", [lock] {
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
TEST(Spawn, AThreadThatCannotStartIsReportedNotThrown) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  test_hooks::fail_next_thread_starts(1);
  auto refused = spawn("refused", [ran] { ran->store(true); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (SpawnError{"refused", EAGAIN}));
  EXPECT_EQ(refused.error().text(), "Failed to start task \"refused\": Resource temporarily unavailable");

  test_hooks::fail_next_thread_starts(1);
  auto waited = spawn_blocking([ran] { ran->store(true); return 1; });
  try {
    waited.get();
    ADD_FAILURE() << "the future of a task that never started gave a value";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(std::string(e.what()).starts_with("Failed to start task \"blocking\": ")) << e.what();
  }
  EXPECT_FALSE(ran->load());

  std::promise<void> done;
  ASSERT_TRUE(spawn("after", [&done] { done.set_value(); }));
  await(done.get_future());
}

TEST(Sleep, WaitsAtLeastTheDurationAndNotForNonPositiveOnes) {
  const auto start = Clock::now();
  sleep(15ms);
  EXPECT_GE(Clock::now() - start, 15ms);
  sleep(0ms);
  sleep(-5ms);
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
