/*
 * Defines the runtime's non-template parts: naming and failure reports for spawned threads, the
 * injected thread-start failures for tests, the stoppable sleep and the per-thread coin.
 * spawn_blocking consumes one pending injected failure per call through take_injected_failure.
 */
#include "host/runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <system_error>
#include <thread>

#include "host/runtime/detail/coin_flip.h"
#include "support/check.h"

namespace host::runtime {
namespace {

std::atomic<int> injected_failures{0};

}  // namespace

namespace detail {

std::string thread_name(std::string name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return name;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), thread_name(name).c_str());
}

void report_failure(const std::string& name, const char* what) {
  std::fprintf(stderr, "task \"%s\" failed: %s\n", name.c_str(), what);
}

bool take_injected_failure() {
  int pending = injected_failures.load();
  while (pending > 0) {
    // The count is decremented only while it is still positive; a failed exchange reloads pending,
    // so concurrent callers never take more failures than were set.
    if (injected_failures.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

}  // namespace detail

std::string SpawnError::text() const {
  return "Failed to start task \"" + name + "\": " + std::generic_category().message(code);
}

namespace test_hooks {
void fail_next_thread_starts(int count) { injected_failures.store(count); }
}  // namespace test_hooks

void sleep(std::chrono::milliseconds d) {
  if (d > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(d);
}

bool sleep(std::chrono::milliseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::milliseconds::zero()) return true;
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is never true, so the wait ends after d or on a stop request, whichever comes
  // first.
  woken.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

namespace detail {

bool coin_flip() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

}  // namespace detail
}  // namespace host::runtime
