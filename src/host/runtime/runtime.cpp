#include "host/runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <cstdlib>
#include <exception>
#include <random>
#include <thread>

#include "host/runtime/detail/check.h"
#include "support/check.h"

namespace host::runtime {
namespace {

// Thread names hold at most 15 bytes; cut at a character boundary so the name stays
// valid UTF-8.
std::string thread_name(std::string name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return name;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  name.resize(end);
  return name;
}

void report_failure(const std::string& name, const char* what) {
  std::fprintf(stderr, "task \"%s\" failed: %s\n", name.c_str(), what);
}

std::atomic<int> injected_failures{0};

// Takes one injected failure, if any is pending.
bool take_injected_failure() {
  int pending = injected_failures.load();
  while (pending > 0) {
    if (injected_failures.compare_exchange_weak(pending, pending - 1)) return true;
  }
  return false;
}

struct Task {
  std::string name;
  std::function<void()> body;
};

void* run_task(void* raw) {
  std::unique_ptr<Task> task(static_cast<Task*>(raw));
  pthread_setname_np(pthread_self(), thread_name(task->name).c_str());
  try {
    task->body();
  } catch (const std::exception& e) {
    report_failure(task->name, e.what());
  } catch (...) {
    report_failure(task->name, "unknown exception");
  }
  return nullptr;
}

}  // namespace

std::string SpawnError::text() const {
  return "Failed to start task \"" + name + "\": " + std::generic_category().message(code);
}

support::Result<void, SpawnError> spawn(std::string name, std::function<void()> task) {
  if (take_injected_failure()) return support::err(SpawnError{std::move(name), EAGAIN});
  auto owned = std::make_unique<Task>(Task{std::move(name), std::move(task)});
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return support::err(SpawnError{std::move(owned->name), rc});
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &run_task, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return support::err(SpawnError{std::move(owned->name), rc});
  owned.release();  // the thread owns it now
  return {};
}

namespace test_hooks {
void fail_next_thread_starts(int count) { injected_failures.store(count); }
}  // namespace test_hooks

void sleep(std::chrono::milliseconds d) {
  if (d > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(d);
}

namespace detail {

void invariant_failed(const char* what) {
  support::check_failed("", std::string("runtime invariant broken: ") + what);
}

bool coin_flip() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

}  // namespace detail
}  // namespace host::runtime
