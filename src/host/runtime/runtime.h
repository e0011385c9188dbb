// The host runtime: work the caller waits for, blocking waits and sleep. Including this
// header also gives task sets (task_set.h: tasks with stop tokens that their owner joins),
// the channels (mpsc.h, broadcast.h) and the fixed-period Interval (interval.h), so one
// include serves a task.
// Every function here may be called from any thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "host/runtime/broadcast.h"
#include "host/runtime/interval.h"
#include "host/runtime/mpsc.h"
#include "host/runtime/spawn_error.h"
#include "host/runtime/task_set.h"
#include "support/result.h"

namespace host::runtime {

// Runs `f` for a caller that waits for its result: each call gets a thread of its own
// (named "blocking"), so a blocking call never waits for a pool slot. The future carries
// the result or the exception `f` threw; when no thread could be started it carries a
// std::system_error with the SpawnError's text. The thread belongs to the future: dropping
// or consuming the future waits until `f` has returned and its thread is gone.
template <typename F>
auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto refused = [](int code) {
    const SpawnError error{"blocking", code};
    std::promise<R> failed;
    failed.set_exception(
        std::make_exception_ptr(std::system_error(code, std::generic_category(), error.text())));
    return failed.get_future();
  };
  if (detail::take_injected_failure()) return refused(EAGAIN);
  try {
    return std::async(std::launch::async, [f = std::forward<F>(f)]() mutable -> R {
      detail::name_this_thread("blocking");
      return std::move(f)();
    });
  } catch (const std::system_error& e) {
    return refused(e.code().value());
  }
}

namespace test_hooks {
// Makes the next `count` thread creations of TaskSet::spawn and spawn_blocking fail with EAGAIN, as
// they do when the system is out of threads. For tests of the callers' answers.
void fail_next_thread_starts(int count);
}  // namespace test_hooks

// Waits for `fut` and yields its value (or rethrows its exception). Meant for a thread
// that must not go on before the work is done, such as the main thread at exit.
template <typename T>
T block_on(std::future<T> fut) {
  return fut.get();
}

// Suspends the calling thread for `d` (returns at once for a zero or negative `d`).
void sleep(std::chrono::milliseconds d);

// The same, ended early by a stop request on `stop`. True when the whole duration
// passed, false when a stop was requested (before or during the wait).
[[nodiscard]] bool sleep(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace host::runtime
