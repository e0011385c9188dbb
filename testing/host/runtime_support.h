// What the runtime's tests share: a bounded wait for a worker's result, and a pause that
// lets another thread reach the wait it announced.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace host::runtime::test_support {

// Generous bound for work that must finish; only there so a broken channel or runtime fails
// the test instead of hanging it.
inline constexpr std::chrono::seconds kHang{30};

// The future's value. Past kHang the test fails and the process aborts: the worker still
// uses locals of the test.
template <typename T>
T await(std::future<T>& f) {
  if (f.wait_for(kHang) != std::future_status::ready) {
    ADD_FAILURE() << "waited " << kHang.count() << " s for a result";
    std::abort();
  }
  return f.get();
}
template <typename T>
T await(std::future<T>&& f) {
  return await(f);
}

// Gives a thread that just signalled it is about to block a chance to block for real.
// Every test stays correct when the other thread has not blocked yet.
inline void let_it_block() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace host::runtime::test_support
