#include "app/menu.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

#include "host/runtime/runtime.h"
#include "support/fs.h"
#include "support/log.h"

extern char** environ;

namespace vesk_zarn {
namespace {

constexpr std::string_view kTarget = "vesk_zarn";

using host::MenuItem;
using host::StandardItem;

// Creates `dir` (a failure is ignored: the opener reports what it finds) and opens it.
void open_folder(const host::AppHandle& app, const host::HostResult<std::filesystem::path>& dir,
                 std::string_view failure) {
  if (!dir) return;
  ignore_error(support::fs::create_dir_all(*dir), "the opener reports a folder it cannot open");
  auto report = [failure = std::string(failure)](const std::string& reason) {
    support::log::error(kTarget, "{}{}", failure, reason);
  };
  if (auto r = open_path(app, *dir, report); !r) report(r.error());
}

// The archive cache and the two state files that describe it and the windows built on it:
// a state file left behind would name archives that are gone. Nothing else of the config
// directory goes. Runs on the main thread: the cache holds one archive per web-app version,
// a handful of files whose removal does not keep the menu waiting.
void clear_cache(const host::AppHandle& app) {
  auto data_dir = app.app_data_dir();
  auto config_dir = app.app_config_dir();
  std::vector<std::filesystem::path> targets;
  if (data_dir) targets.push_back(*data_dir);
  if (config_dir) {
    targets.push_back(*config_dir / "window-state.json");
    targets.push_back(*config_dir / "app-state.json");
  }
  bool removed = false;
  for (const auto& target : targets) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    if (auto r = support::fs::remove_tree(target); !r) {
      support::log::error(kTarget, "Failed to clear cache: {}", r.error().text());
      return;
    }
    removed = true;
  }
  if (removed) support::log::info(kTarget, "Cache cleared successfully");
}

// Waits for the child `pid` to end and reaps it, giving its wait status; nullopt when `stop`
// was requested first (the process is ending, and its children are then reaped by the
// system) or the child cannot be watched.
std::optional<int> reap_unless_stopped(pid_t pid, std::stop_token stop) {
  const int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const int woken = ::eventfd(0, EFD_CLOEXEC);
  bool ended = false;
  if (child >= 0 && woken >= 0) {
    std::stop_callback wake(stop, [woken] {
      const std::uint64_t one = 1;
      // An eventfd counter this far from its limit always takes one.
      [[maybe_unused]] const auto written = ::write(woken, &one, sizeof one);
    });
    pollfd fds[2] = {{child, POLLIN, 0}, {woken, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    ended = (fds[0].revents & POLLIN) != 0;
  }
  if (child >= 0) ::close(child);
  if (woken >= 0) ::close(woken);
  // Without a process descriptor the child is left unreaped rather than waited for
  // unstoppably: its entry goes when this process ends.
  if (!ended) return std::nullopt;
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped != pid) return std::nullopt;
  return status;
}

// Why a handler's wait status counts as a failure; nullopt for a handler that succeeded.
std::optional<std::string> handler_failure(const std::string& program, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return program + " exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status))
    return program + " was ended by signal " + std::to_string(WTERMSIG(status));
  return std::nullopt;
}

}  // namespace

host::Menu build_menu(const std::string& product_name) {
  host::Menu menu;
  menu.items = {
      MenuItem::submenu(
          product_name,
          {MenuItem::predefined(StandardItem::About), MenuItem::separator(),
           MenuItem::predefined(StandardItem::Services), MenuItem::separator(),
           MenuItem::predefined(StandardItem::Hide), MenuItem::predefined(StandardItem::HideOthers),
           MenuItem::predefined(StandardItem::ShowAll), MenuItem::separator(),
           MenuItem::predefined(StandardItem::Quit)}),
      MenuItem::submenu("File", {MenuItem::predefined(StandardItem::CloseWindow)}),
      MenuItem::submenu(
          "Edit",
          {MenuItem::predefined(StandardItem::Undo), MenuItem::predefined(StandardItem::Redo),
           MenuItem::separator(), MenuItem::predefined(StandardItem::Cut),
           MenuItem::predefined(StandardItem::Copy), MenuItem::predefined(StandardItem::Paste),
           MenuItem::predefined(StandardItem::SelectAll)}),
      MenuItem::submenu("View", {MenuItem::predefined(StandardItem::Fullscreen)}),
      MenuItem::submenu("Window", {MenuItem::predefined(StandardItem::Minimize)}),
      MenuItem::submenu("Help",
                        {MenuItem::custom("open_logs", "Open Logs"),
                         MenuItem::custom("open_cache", "Open Cache Folder"), MenuItem::separator(),
                         MenuItem::custom("clear_cache", "Clear Cache")}),
  };
  return menu;
}

support::Result<void, host::Error> setup_menu(const host::AppHandle& app) {
  app.set_menu(build_menu(app.context().product_name), on_menu_event);
  return {};
}

void on_menu_event(const host::AppHandle& app, const std::string& id) {
  if (id == "clear_cache") return clear_cache(app);
  if (id == "open_cache")
    return open_folder(app, app.app_data_dir(), "Failed to open cache folder: ");
  if (id == "open_logs") return open_folder(app, app.app_log_dir(), "Failed to open logs folder: ");
}

support::Result<void, std::string> open_path(
    const host::AppHandle& app, const std::filesystem::path& path,
    std::function<void(const std::string& reason)> on_failure) {
  std::string program = "xdg-open";
  std::string target = path.string();
  std::vector<char*> argv{program.data(), target.data(), nullptr};
  pid_t pid = 0;
  // The path goes as one argument: no shell sees it.
  const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0)
    return support::err("cannot start " + program + ": " +
                        support::fs::IoError::from_errno(rc).text());
  // Watched in the background so the caller does not wait for the file browser.
  ignore_error(app.spawn("opener-reap",
                         [pid, program, on_failure = std::move(on_failure)](std::stop_token stop) {
                           const auto status = reap_unless_stopped(pid, stop);
                           if (!status) return;
                           if (auto failure = handler_failure(program, *status); failure)
                             on_failure(*failure);
                         }),
               "the handler was started; unwatched, its process entry waits until we exit");
  return {};
}

}  // namespace vesk_zarn
