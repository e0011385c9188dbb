// The application's assembly: the host plugins in their order, the application's setup hook,
// the application context built on a thread of its own, and the host run on a backend.
// main() runs it on the desktop backend; tests run the same assembly on the headless one.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>

#include "host/app.h"
#include "host/app_context.h"
#include "host/backend.h"
#include "plugin/window_manager_plugin.h"
#include "support/result.h"

namespace vesk_zarn {

// Exit code of a start that failed (context, plugin settings, setup hooks, backend).
inline constexpr int kFailureExitCode = 101;

struct RunOptions {
  std::shared_ptr<host::Backend> backend;
  // Runs on the context thread; the application's own context when empty.
  std::function<host::Context()> make_context;
  window_manager_plugin::Options plugin;
  // Called with the application handle before any plugin loads (tests reach the app here).
  std::function<void(const host::AppHandle&)> on_created;
  // Starts the application again after its loop ended because a page asked for a restart;
  // returns only when that failed, with the exit code to end with. Without it a restart
  // ends the process like an exit.
  std::function<int()> restart;
};

// The most open descriptors the application asks for when the hard limit allows more (or is
// unlimited): enough for thousands of mounted archives.
inline constexpr rlim_t kMaxOpenFiles = 65536;

// The soft limit on open descriptors the application runs with: the hard limit, at most
// `bound`, and never below the soft limit it was given.
rlim_t raised_open_file_limit(rlim_t soft, rlim_t hard, rlim_t bound = kMaxOpenFiles);

// What raise_open_file_limit() did, as the line to log: "Raised the open file limit from
// 1024 to 65536 (hard limit: unlimited)", or "Open file limit: 65536 (hard limit: 65536)"
// when it was already there; a limit that cannot be read or set fails (`failed`) with the
// reason ("Could not raise the open file limit from 1024 to 4096 (hard limit: 4096): ...").
struct OpenFileLimit {
  bool failed = false;
  std::string text;
};

// Raises the process's soft RLIMIT_NOFILE to raised_open_file_limit().
OpenFileLimit raise_open_file_limit();

// Assembles the application and runs it until its event loop ends. Returns the process's
// exit code: the code the application was asked to exit with (0 by default), or
// kFailureExitCode after writing the reason on standard error. After a restart request it
// calls options.restart. Main thread (it becomes the application's main thread). First
// raises the open file limit (raise_open_file_limit), logged at the first event.
int run(RunOptions options);

// Replaces the process with a new start of the same executable (the loop has ended, so the
// new instance finds no running one to hand over to). Returns only on failure, after writing
// the reason on standard error, with kFailureExitCode.
int restart_process();

// The application's setup hook: logs the start and installs the menu bar. Main thread, at
// the loop's first event.
support::Result<void, std::string> setup_app(const host::AppHandle& app);

}  // namespace vesk_zarn
