/*
 * Starts the application and returns its exit code. run raises the soft open-descriptor limit and
 * registers the plugins, a setup hook that logs that result, and a creation hook that keeps the
 * handle. It then builds the context on its own large-stack thread, runs the host on the given
 * backend, and reads the handle's exit request once the loop ends. The context thread and run
 * share only a ContextJob, which the thread writes and run reads after pthread_join.
 * restart_process replaces the process with a new start of the same executable.
 */
#include "app/run.h"

#include <linux/close_range.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/log_plugin.h"
#include "app/menu.h"
#include "context/context.h"
#include "host/builder.h"
#include "host/plugins/updater.h"
#include "support/log.h"

namespace vesk_zarn {
namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Carries the factory into the thread and the built context out. It lives on build_context's
// stack, which outlasts the thread because build_context joins it.
struct ContextJob {
  std::function<host::Context()> make;
  std::optional<host::Context> context;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    // The context is set only when make returns; an exception leaves it empty, which build_context
    // reports as a failed creation.
    job->context.emplace(job->make());
  } catch (const std::exception&) {
    // The builder wrote its own report; the caller reports the failed start.
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it. nullopt after the
// failure was written on standard error.
std::optional<host::Context> build_context(std::function<host::Context()> make) {
  ContextJob job{std::move(make), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  // pthread_create returns the error number instead of setting errno, so rc is what goes to
  // strerror.
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return std::nullopt;
  }
  pthread_setname_np(thread, "vz-gen-context");
  // The join must come before job is read: the thread writes job.context, and job lives on this
  // stack.
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    return std::nullopt;
  }
  return std::move(job.context);
}

std::string limit_text(rlim_t limit) {
  return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit);
}

}  // namespace

// Example: soft 1024 and hard unlimited give 65536, and soft 1024 with hard 4096 gives 4096. Soft
// 70000 keeps 70000 and an unlimited soft limit stays unlimited, so the limit is never lowered.
rlim_t raised_open_file_limit(rlim_t soft, rlim_t hard, rlim_t bound) {
  const rlim_t wanted = hard == RLIM_INFINITY ? bound : std::min(hard, bound);
  if (soft != RLIM_INFINITY && soft < wanted) return wanted;
  return soft;
}

OpenFileLimit raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {true, std::string("Could not read the open file limit: ") + std::strerror(errno)};
  }
  const rlim_t before = limit.rlim_cur;
  const rlim_t after = raised_open_file_limit(before, limit.rlim_max);
  const std::string hard = " (hard limit: " + limit_text(limit.rlim_max) + ")";
  // When nothing changes, setrlimit is not called and the line only reports the current limit.
  if (after == before) return {false, "Open file limit: " + limit_text(before) + hard};
  // Only the soft limit changes; the hard limit is written back as it was read.
  limit.rlim_cur = after;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return {true, "Could not raise the open file limit from " + limit_text(before) + " to " +
                      limit_text(after) + hard + ": " + std::strerror(errno)};
  }
  return {false, "Raised the open file limit from " + limit_text(before) + " to " +
                     limit_text(after) + hard};
}

support::Result<void, std::string> setup_app(const host::AppHandle& app) {
  support::log::info("vesk_zarn", "Application started - version: {}", app.package_info().version);
  if (auto r = setup_menu(app); !r) return support::err(r.error().text());
  return {};
}

int run(RunOptions options) {
  // Every mounted archive holds a descriptor: the common default of 1024 would not last.
  const OpenFileLimit open_files = raise_open_file_limit();
  host::Builder builder;
  // The updater first, then logging, then the window manager: the host loads them in this
  // order, so the window manager's setup already logs to the file.
  builder.plugin(host::plugins::updater::init())
      .plugin(log_plugin())
      .plugin(window_manager_plugin::init(options.plugin));
  // open_files is captured by value and logged from the setup hook, after the logging plugin has
  // loaded. It is logged at Warn when reading or raising the limit failed.
  builder.setup([open_files](const host::AppHandle& app) -> support::Result<void, std::string> {
    if (auto r = setup_app(app); !r) return support::err("Failed to setup app: " + r.error());
    support::log::write(open_files.failed ? support::log::Level::Warn : support::log::Level::Info,
                        "vesk_zarn::limits", open_files.text);
    return {};
  });
  // Filled by the creation hook. If the host never created the app, it stays empty and the exit
  // request falls back to its defaults.
  std::optional<host::AppHandle> app;
  builder.on_created([&app, hook = std::move(options.on_created)](const host::AppHandle& handle) {
    app = handle;
    if (hook) hook(handle);
  });

  auto make = options.make_context
                  ? std::move(options.make_context)
                  : std::function<host::Context()>([] { return generate_context().to_host(); });
  auto context = build_context(std::move(make));
  if (!context) return kFailureExitCode;

  if (auto r = builder.run(std::move(*context), std::move(options.backend)); !r) {
    std::fprintf(stderr, "error while running the application: %s\n", r.error().text().c_str());
    return kFailureExitCode;
  }
  const host::ExitRequest request = app ? app->exit_request() : host::ExitRequest{};
  if (request.restart && options.restart) return options.restart();
  return request.code;
}

int restart_process() {
  // Buffered output would be lost when execv replaces the process image, so both streams are
  // flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  // The new start gets the standard streams and nothing else of this one, whatever a library
  // opened without close-on-exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    std::fprintf(stderr, "failed to mark descriptors close-on-exec: %s\n", std::strerror(errno));
  char exe[] = "/proc/self/exe";
  // The new start receives only the invocation name; this process's other arguments are not passed
  // on.
  char* argv[] = {program_invocation_name, nullptr};
  ::execv(exe, argv);
  // execv returns only on failure, with errno set.
  std::fprintf(stderr, "failed to restart the application: %s\n", std::strerror(errno));
  return kFailureExitCode;
}

}  // namespace vesk_zarn
