/*
 * Exercises Mutex and SharedMutex with gtest. Guards give access and release the lock when
 * destroyed, and try_lock reports Held while a guard lives. A guard destroyed by an escaping
 * exception leaves the lock unusable for every later lock, try_lock, lock_or_skip and read. Other
 * tests check that exceptions handled without leaving a guard's scope do not count, and that a
 * thread waiting for the lock learns of the failure. They also check that counts stay exact under
 * contention, that readers share, and that a waiting writer gets in between overlapping readers.
 */
#include "support/sync.h"
#include "support/sync_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace support::sync {
namespace {

// Leaves m unusable: the guard is still alive when the exception leaves its scope, so its
// destructor runs during unwinding and sees one more uncaught exception than when it was made.
void fail_while_holding(Mutex<int>& m) {
  try {
    auto guard = m.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 7;
    throw std::runtime_error("operation failed part-way");
  } catch (const std::runtime_error&) {
  }
}

TEST(Mutex, GuardGivesAccessAndReleases) {
  Mutex<int> m(1);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    **g += 1;
    // try_lock on the thread that already holds the lock must report Held at once rather than wait
    // for it.
    auto busy = m.try_lock();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), LockError::Held);
    EXPECT_EQ(to_string(busy.error()), "held");
  }
  // g was destroyed at the closing brace above, so the lock is free again and the earlier
  // increment is visible.
  auto again = m.try_lock();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(**again, 2);
}

TEST(Mutex, ThrowingWhileLockedMakesItUnusableForGood) {
  Mutex<int> m(0);
  fail_while_holding(m);
  EXPECT_TRUE(m.is_unusable());
  // Two rounds show that a refused attempt does not reset the state: unusable stays unusable.
  for (int i = 0; i < 2; ++i) {
    auto l = m.lock();
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error(), LockError::Unusable);
    auto t = m.try_lock();
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), LockError::Unusable);
    EXPECT_EQ(to_string(t.error()), "unusable");
    EXPECT_FALSE(m.lock_or_skip().has_value());
  }
}

TEST(Mutex, LockOrSkipGivesTheGuardOfAUsableLock) {
  Mutex<int> m(1);
  // The optional guard lives only for the if statement and is released before the next line, so
  // the lock() there does not wait.
  if (auto g = m.lock_or_skip()) **g += 1;
  EXPECT_EQ(**m.lock(), 2);
  EXPECT_TRUE(m.try_lock().has_value()) << "the skipping form's guard was released";
}

// For data nothing can follow a failed holder on: the guard, or the end of the process with
// the lock's name and the caller's place.
TEST(Mutex, LockOrFatalEndsTheProcessOnAnUnusableLock) {
  Mutex<int> m(3);
  EXPECT_EQ(*lock_or_fatal(m, "counter"), 3);
  fail_while_holding(m);
  // The threadsafe style re-executes the test binary for the death test instead of forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message names sync_test.cpp because lock_or_fatal's default source_location argument is
  // filled in at this call.
  EXPECT_DEATH(lock_or_fatal(m, "counter"),
               "^fatal: counter lock is unusable \\(.*sync_test\\.cpp:[0-9]+\\)");
}

TEST(Mutex, ExceptionCaughtInsideTheGuardedScopeKeepsItUsable) {
  Mutex<int> m(0);
  {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(m.is_unusable());
  // A guard taken and dropped during unrelated unwinding elsewhere counts only its own.
  try {
    // Probe's destructor runs while "unrelated" unwinds, but its guard is both made and destroyed
    // during that unwinding. The uncaught-exception count is therefore 1 at both ends, and the
    // lock stays usable.
    struct Probe {
      Mutex<int>* m;
      ~Probe() {
        auto g = m->lock();
        EXPECT_TRUE(g.has_value());
      }
    } probe{&m};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_unusable());
}

TEST(Mutex, WaiterBlockedWhenItBecomesUnusableSeesTheFailure) {
  Mutex<int> m(0);
  std::atomic<bool> waiting{false};
  std::optional<Result<Mutex<int>::Guard, LockError>> seen;
  std::thread waiter;
  try {
    auto g = m.lock();
    ASSERT_TRUE(g.has_value());
    // The flag only shows that the thread has started. Whether it blocks in lock() before the
    // throw or arrives after it, it gets the mutex only once the guard has marked it unusable,
    // since the mark is stored before the unlock.
    waiter = std::thread([&] {
      waiting = true;
      auto r = m.lock();
      seen.emplace(std::move(r));
    });
    while (!waiting) std::this_thread::yield();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(seen->has_value());
  EXPECT_EQ(seen->error(), LockError::Unusable);
}

TEST(Mutex, CountsUnderContention) {
  Mutex<int> m(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Each guard is a temporary released at the end of the full expression: 4 threads times 1000
      // increments gives 4000.
      for (int i = 0; i < 1000; ++i) **m.lock() += 1;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(**m.lock(), 4000);
}

TEST(SharedMutex, ReadersShareAndWritersExclude) {
  SharedMutex<int> m(1);
  {
    auto writer = m.lock();
    ASSERT_TRUE(writer.has_value());
    **writer = 2;
  }
  auto reader = m.read();
  ASSERT_TRUE(reader.has_value());
  // Another reader gets in while this one holds it.
  std::thread other([&] {
    auto r = m.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, 2);
  });
  other.join();
}

// Readers that keep the lock held between them all the time do not keep a writer out.
TEST(SharedMutex, AWaitingWriterGetsInBetweenReaders) {
  SharedMutex<int> m(0);
  std::atomic<bool> written{false};
  std::atomic<int> reads_before{0}, reads_after{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // The deadline ends the readers even if the writer never gets in, so the test fails instead
      // of hanging.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (reads_after.load() < 100 && std::chrono::steady_clock::now() < give_up) {
        auto r = m.read();
        ASSERT_TRUE(r.has_value());
        std::this_thread::yield();  // overlap with the other readers
        // Counts the read under the value it saw: 1 only after the writer's block has run.
        ++(**r == 1 ? reads_after : reads_before);
      }
    });
  while (reads_before.load() < 1000) std::this_thread::yield();  // the readers are going
  {
    // The four readers keep the lock held between them. Because the lock prefers waiting writers,
    // this call still gets in.
    auto w = m.lock();
    ASSERT_TRUE(w.has_value());
    **w = 1;
    written = true;
  }
  for (auto& t : readers) t.join();
  EXPECT_TRUE(written.load());
  EXPECT_GE(reads_after.load(), 100);
}

TEST(SharedMutex, ThrowingUnderEitherGuardMakesItUnusable) {
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    SharedMutex<int> m(0);
    try {
      // Each branch throws while its own guard is in scope, so exactly one guard kind is being
      // unwound per iteration.
      if (exclusive) {
        auto g = m.lock();
        throw std::runtime_error("failed while writing");
      }
      auto g = m.read();
      throw std::runtime_error("failed while reading");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.is_unusable());
    auto r = m.read();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), LockError::Unusable);
    auto w = m.lock();
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), LockError::Unusable);
  }
}

}  // namespace
}  // namespace support::sync
