// The host runtime: detached tasks on threads of their own, work the caller waits for,
// blocking waits and sleep. Including this header also gives the channels (mpsc.h,
// broadcast.h) and the fixed-period Interval (interval.h), so one include serves a task.
// Every function here may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "host/runtime/broadcast.h"
#include "host/runtime/interval.h"
#include "host/runtime/mpsc.h"
#include "support/result.h"

namespace host::runtime {

// A task whose thread the system would not create (too many threads or processes, or no
// memory for a stack). text(): "Failed to start task \"<name>\": <the system's reason>".
struct SpawnError {
  std::string name;
  int code = 0;  // the errno value
  std::string text() const;
  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

// Starts `task` on a new detached thread named `name` (cut to the 15 bytes a thread name
// can hold; the name shows in debuggers and `ps -L`). Nobody waits for the task. An
// exception escaping it ends that task only: it is written to standard error with the
// task's name, and locks it held stay unusable (support::sync::Mutex). When the thread
// cannot be created the task is dropped unrun and the error returned: the caller answers
// it (a page is told, a background job logs or tries later); the process goes on.
[[nodiscard]] support::Result<void, SpawnError> spawn(std::string name, std::function<void()> task);

// Runs `f` for a caller that waits for its result: each call gets a thread of its own
// (named "blocking"), so a blocking call never waits for a pool slot. The future carries
// the result or the exception `f` threw; when no thread could be started it carries a
// std::system_error with the SpawnError's text. Dropping the future does not stop `f`.
template <typename F>
auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  auto result = job->get_future();
  auto started = spawn("blocking", [job] { (*job)(); });
  if (!started) {
    // The packaged task was never run: its promise is still ours to fail.
    std::promise<R> failed;
    failed.set_exception(std::make_exception_ptr(
        std::system_error(started.error().code, std::generic_category(), started.error().text())));
    return failed.get_future();
  }
  return result;
}

namespace test_hooks {
// Makes the next `count` thread creations of spawn and spawn_blocking fail with EAGAIN, as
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

}  // namespace host::runtime
