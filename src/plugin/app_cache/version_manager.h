// The coordinator of the web-app cache. At set-up (create) it reads "app-state.json",
// scans the archive cache and starts the local HTTP server, on the recorded port when it
// is free. At start-up (initialize) it mounts the recorded versions, or, when nothing is
// recorded or a mount fails, fetches the init configuration, downloads what is missing,
// mounts the fetched versions and records them. Afterwards a periodic check downloads new
// versions and records them; they are mounted at the next start, never while running.
//
// Threads: create on the main thread; the rest from the start-up task and the periodic
// check task, which never run checks at the same time. Shared (std::shared_ptr) by the
// plugin's state, the start-up task and the periodic check task.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/runtime/task_set.h"
#include "plugin/app_cache/cache_manager.h"
#include "plugin/app_cache/download_manager.h"
#include "plugin/app_cache/error.h"
#include "plugin/app_cache/http_server.h"
#include "plugin/app_cache/models.h"
#include "plugin/app_cache/protocol_handler.h"
#include "plugin/app_cache/version_checker.h"
#include "support/http_client.h"
#include "support/result.h"
#include "support/sync.h"

namespace window_manager_plugin::app_cache::version_manager {

using error::Error;
using models::VersionInfo;
using models::VersionMap;
using support::Result;

// The longest web-app name or version taken from a document, in bytes: with ".zip" or
// ".tmp" appended it stays a valid file name, and a log line stays short.
inline constexpr std::size_t kMaxNameLength = 128;

// How many downloads of one check run at once; the others wait their turn in the order
// the document's versions are walked. Each holds a connection and a file, so this bounds
// what a document naming any number of apps can make the process hold.
inline constexpr std::size_t kMaxConcurrentDownloads = 4;

// How many lines about single versions of one kind (new versions found, downloads done,
// downloads failed) one check writes. The rest of a kind is only counted and told in one
// summary line with the count, so a document naming thousands of apps writes a bounded
// number of lines per check.
inline constexpr std::size_t kMaxLinesPerKind = 5;

// Counts the per-version lines of one check by kind and says which of them are written.
// Any thread: the downloads of a check count on it at once.
class CheckLines {
 public:
  enum class Kind { NewVersion, Downloaded, Failed };
  // Whether the next line of `kind` is written: true for the first kMaxLinesPerKind.
  bool take(Kind kind) { return count(kind).fetch_add(1) < kMaxLinesPerKind; }
  // How many lines of `kind` were counted but not written.
  std::size_t held_back(Kind kind) const {
    const std::size_t n = counts_[static_cast<std::size_t>(kind)].load();
    return n > kMaxLinesPerKind ? n - kMaxLinesPerKind : 0;
  }

 private:
  std::atomic<std::size_t>& count(Kind kind) { return counts_[static_cast<std::size_t>(kind)]; }
  std::array<std::atomic<std::size_t>, 3> counts_{};
};

// Whether `text` can name a web app or a version in the archive cache: one path component
// that is neither empty, "." nor "..", holds neither "/" nor "\" nor a control character
// (NUL included), and is at most kMaxNameLength bytes. Entries of a document that fail
// this are dropped before anything touches the file system or a log line.
bool is_plain_path_component(std::string_view text);

// The debug form of a version map: {"a": "1", "b": "2"}.
std::string debug_map(const VersionMap& versions);

class VersionManager : public std::enable_shared_from_this<VersionManager> {
 public:
  struct Created;

  // Removes temporaries an interrupted write of `state_file` left, reads it (missing, not
  // a regular file, over support::fs::kMaxStateFileSize or invalid: nothing recorded, no
  // preferred port; all but a missing file are logged at warn with the reason: "Failed to
  // load state: State file not found: <path>: <I/O error>" or "… State file corrupted:
  // <path>: <JSON error>"), scans
  // `cache_dir` and starts the local server. `check_update_interval` is the period of the
  // periodic check in seconds (a 0 is taken as 1). `http` bounds stalls of the init
  // configuration requests and the downloads. Fails with the scan's error, or Io when the
  // server cannot start. Nothing is written yet.
  static Result<Created, Error> create(const std::filesystem::path& cache_dir,
                                       std::filesystem::path state_file,
                                       std::vector<std::string> init_config_urls,
                                       std::uint64_t check_update_interval,
                                       const support::http::Options& http = {});

  // Mounts what is recorded or runs a check (see the file comment), then starts the
  // periodic check as a task of `spawn`'s owner, which stops and joins it. An error
  // returned here means no periodic check runs in this process.
  Result<void, Error> initialize(const host::runtime::Spawner& spawn);

  // Fetches the document, keeps the entries whose name and version are plain path
  // components (the number of others is logged at warn), downloads every version the cache
  // lacks (kMaxConcurrentDownloads at a time, in the document's order, waiting for all;
  // each logs its outcome and is in the cache as soon as it ends) and records the
  // document's versions in the state file whatever the downloads did. Lines about single
  // versions are bounded per kind (kMaxLinesPerKind, then one line with the count). Returns
  // the filtered document.
  Result<VersionInfo, Error> check_updates();

  // Mounts each app's archive in the map's order; stops at the first failure (earlier
  // mounts stay).
  Result<void, Error> mount_versions(const VersionMap& versions);

  // Writes "app-state.json" with `versions` and the server's port, replacing the file
  // atomically; creates its directory first.
  Result<void, Error> save_state_file(const VersionMap& versions);

  // Starts the periodic check task through `spawn` (it holds this manager until it ends).
  // When no thread can be started for it, that is logged and the process goes on without
  // periodic checks.
  void start_periodic_check(const host::runtime::Spawner& spawn);

  // The body of the periodic check task: a check at once, then one per period, missed
  // periods caught up; failures logged. Returns once `stop` is requested.
  static void periodic_check_loop(std::shared_ptr<VersionManager> manager,
                                  std::chrono::seconds check_interval, std::stop_token stop);

  // One download task: downloads the archive unless present, records it in the index and
  // logs the outcome ("Downloaded ..." or "Failed to download ...", the name and version in
  // their debug form). With `lines`, the check's count, the line is written only within
  // its kind's share (kMaxLinesPerKind); the check then tells the rest in one line.
  static void download_version(const std::vector<std::string>& base_urls, const std::string& app,
                               const std::string& version,
                               std::shared_ptr<download_manager::DownloadManager> downloader,
                               std::shared_ptr<cache_manager::CacheManager> cache,
                               CheckLines* lines = nullptr);

  std::uint16_t port() const { return port_; }
  const std::shared_ptr<cache_manager::CacheManager>& cache() const { return cache_; }
  const protocol_handler::SharedHandler& handler() const { return handler_; }
  const std::filesystem::path& state_file() const { return state_file_; }

 private:
  VersionManager() = default;

  std::filesystem::path state_file_;
  std::chrono::seconds check_interval_{1};
  std::shared_ptr<cache_manager::CacheManager> cache_;
  std::shared_ptr<version_checker::VersionChecker> checker_;
  std::shared_ptr<download_manager::DownloadManager> downloader_;
  protocol_handler::SharedHandler handler_;
  support::sync::Mutex<VersionMap> recorded_versions_;
  std::uint16_t port_ = 0;
  // The local server serves as long as this manager lives.
  std::optional<http_server::HttpServer> server_;
};

struct VersionManager::Created {
  std::shared_ptr<VersionManager> manager;
  std::uint16_t port = 0;  // the local server's port
};

}  // namespace window_manager_plugin::app_cache::version_manager
