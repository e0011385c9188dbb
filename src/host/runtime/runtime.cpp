#include "host/runtime/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <thread>

#include "host/runtime/detail/check.h"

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

}  // namespace

void spawn(std::string name, std::function<void()> task) {
  std::thread([name = std::move(name), task = std::move(task)]() mutable {
    pthread_setname_np(pthread_self(), thread_name(name).c_str());
    try {
      task();
    } catch (const std::exception& e) {
      report_failure(name, e.what());
    } catch (...) {
      report_failure(name, "unknown exception");
    }
  }).detach();
}

void sleep(std::chrono::milliseconds d) {
  if (d > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(d);
}

namespace detail {

void invariant_failed(const char* what) {
  std::fprintf(stderr, "runtime invariant broken: %s\n", what);
  std::abort();
}

bool coin_flip() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return (generator() & 1u) != 0;
}

}  // namespace detail
}  // namespace host::runtime
