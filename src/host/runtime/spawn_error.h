// The error of a task whose thread could not be started.
#pragma once

#include <string>

namespace host::runtime {

// A task whose thread the system would not create (too many threads or processes, or no
// memory for a stack), or that was started on a task set that has ended.
// text(): "Failed to start task \"<name>\": <the system's reason>".
struct SpawnError {
  std::string name;
  int code = 0;  // the errno value
  std::string text() const;
  friend bool operator==(const SpawnError&, const SpawnError&) = default;
};

namespace detail {
// Takes one failure injected by test_hooks::fail_next_thread_starts, if any is pending.
bool take_injected_failure();
// `name` cut to the 15 bytes a thread name holds, at a character boundary.
std::string thread_name(std::string name);
// Names the calling thread (cut as thread_name does).
void name_this_thread(const std::string& name);
// Writes "task \"<name>\" failed: <what>" on standard error.
void report_failure(const std::string& name, const char* what);
}  // namespace detail

}  // namespace host::runtime
