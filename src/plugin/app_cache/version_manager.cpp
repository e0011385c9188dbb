/*
 * Implements the VersionManager flow. create reads the recorded state, builds the cache, checker,
 * downloader and handler, and starts the server on the recorded port when possible. initialize
 * mounts the recorded versions; if none are recorded or a mount fails, it runs a check, mounts its
 * versions and saves them. After that, a spawned task calls check_updates once per interval.
 * check_updates drops unusable entries, collects the versions the cache lacks and runs their
 * downloads on a small pool that shares an atomic cursor and one CheckLines. It then records the
 * document's versions in the state file.
 */
#include "plugin/app_cache/version_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "host/runtime/runtime.h"
#include "plugin/app_cache/http_server.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/sync_check.h"

namespace window_manager_plugin::app_cache::version_manager {
namespace {

constexpr std::string_view kTarget = "window_manager_plugin::app_cache::version_manager";

// Runs the downloads in order on at most kMaxConcurrentDownloads threads, the calling one
// among them, and returns when all have ended. Helpers that cannot be started leave their
// share to the others, so a process short of threads downloads more slowly, never not.
void run_downloads(std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> missing,
                   const std::vector<std::string>& base_urls,
                   const std::shared_ptr<download_manager::DownloadManager>& downloader,
                   const std::shared_ptr<cache_manager::CacheManager>& cache,
                   const std::shared_ptr<CheckLines>& lines) {
  // The shared cursor: each thread claims the next index with fetch_add, so every entry is
  // downloaded by exactly one thread, in the order indices are claimed.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  // Captures by value, so each spawned copy owns its inputs and the shared counters.
  auto worker = [missing, next, base_urls, downloader, cache, lines] {
    // A claim past the end stops that thread. For example, with 3 entries, a thread claiming 3
    // ends at once; the cursor may grow beyond size() without harm.
    for (std::size_t i; (i = next->fetch_add(1)) < missing->size();) {
      const auto& [app, version] = (*missing)[i];
      VersionManager::download_version(base_urls, app, version, downloader, cache, lines.get());
    }
  };
  // The caller is the last of the threads. For example, 10 entries give min(4, 10) - 1 = 3 helpers
  // plus the caller; 1 entry gives 0 helpers; the empty check avoids 0 - 1 wrapping around.
  const std::size_t helpers =
      std::min(kMaxConcurrentDownloads, missing->size()) - (missing->empty() ? 0 : 1);
  std::vector<std::future<void>> running;
  for (std::size_t i = 0; i < helpers; ++i)
    running.push_back(host::runtime::spawn_blocking(worker));
  // The caller returns once no index is left, while helpers may still be finishing their last
  // download; hence the wait below.
  worker();
  // Consuming a helper's future waits for its thread to be gone.
  for (auto& helper : running) {
    // Logged, not rethrown: the threads that did run kept claiming until every index was taken, so
    // no entry is left undone.
    try {
      helper.get();
    } catch (const std::system_error& e) {
      support::log::warn(kTarget, "Downloaded with fewer threads: {}", e.what());
    }
  }
}

// Returns how many entries went.
std::size_t drop_unusable_entries(VersionMap& versions) {
  // std::erase_if returns how many entries it removed; an entry goes if either its name or its
  // version fails.
  return std::erase_if(versions, [](const auto& entry) {
    return !is_plain_path_component(entry.first) || !is_plain_path_component(entry.second);
  });
}

// Reads the recorded state. A missing file is the first start's usual case; any other
// reason to count it as missing is told, as the window layout's loading does.
models::AppState read_recorded_state(const std::filesystem::path& state_file) {
  auto text = support::fs::read_state_text(state_file);
  if (!text) {
    // Every read failure other than a missing file is logged with the "State file not found"
    // wording, for example a directory, a FIFO or an oversized file.
    if (!text.error().is_not_found()) {
      support::log::warn(kTarget, "Failed to load state: State file not found: {}: {}",
                         state_file.string(), text.error().text());
    }
    // An empty AppState means no recorded versions and no preferred port.
    return {};
  }
  auto state = models::AppState::from_str(*text);
  if (!state) {
    support::log::warn(kTarget, "Failed to load state: State file corrupted: {}: {}",
                       state_file.string(), state.error().text());
    return {};
  }
  return std::move(*state);
}

}  // namespace

bool is_plain_path_component(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.size() > kMaxNameLength) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Compared as unsigned so that UTF-8 bytes of 0x80 and above are not negative and are not
    // mistaken for control characters; "café" passes.
    const auto byte = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f;
  });
}

std::string debug_map(const VersionMap& versions) {
  std::string out = "{";
  bool first = true;
  for (const auto& [app, version] : versions) {
    if (!first) out += ", ";
    first = false;
    out += models::debug_string(app) + ": " + models::debug_string(version);
  }
  return out + "}";
}

Result<VersionManager::Created, Error> VersionManager::create(
    const std::filesystem::path& cache_dir, std::filesystem::path state_file,
    std::vector<std::string> init_config_urls, std::uint64_t check_update_interval,
    const support::http::Options& http) {
  // Leftovers are removed before reading, so a cut temporary never stands beside the real file.
  support::fs::remove_stale_temporaries(state_file);
  models::AppState recorded = read_recorded_state(state_file);

  // A failed scan returns here, before any thread or server exists; nothing has been written yet.
  auto cache = TRY(cache_manager::CacheManager::create(cache_dir));
  auto checker = version_checker::VersionChecker::create(std::move(init_config_urls), http);
  auto downloader = download_manager::DownloadManager::create(cache_dir, http);
  auto handler = std::make_shared<support::sync::SharedMutex<protocol_handler::ProtocolHandler>>();
  auto server = TRY(http_server::HttpServer::create(handler, recorded.http_port));

  // Built with new because the constructor is private; the shared_ptr ownership is what
  // shared_from_this later needs.
  std::shared_ptr<VersionManager> manager(new VersionManager());
  manager->state_file_ = std::move(state_file);
  // Clamped to at least one second: an interval of 0 becomes 1.
  manager->check_interval_ =
      std::chrono::seconds(std::max<std::uint64_t>(check_update_interval, 1));
  manager->cache_ = std::move(cache);
  manager->checker_ = std::move(checker);
  manager->downloader_ = std::move(downloader);
  manager->handler_ = std::move(handler);
  *support::sync::lock_or_fatal(manager->recorded_versions_, "recorded versions") =
      std::move(recorded.versions);
  // The port is read from the running server, since it may differ from the recorded one; this is
  // the port later saved to the state file.
  const std::uint16_t port = server.port();
  manager->port_ = port;
  manager->server_.emplace(std::move(server));
  return Created{.manager = std::move(manager), .port = port};
}

Result<void, Error> VersionManager::initialize(const host::runtime::Spawner& spawn) {
  support::log::info(kTarget, "Initializing VersionManager");
  // Partial downloads are cleared before anything is mounted.
  TRY(cache_->cleanup_partial_downloads());
  // A copy is taken, so the lock is not held while mounting.
  VersionMap recorded = *support::sync::lock_or_fatal(recorded_versions_, "recorded versions");

  bool mounted = false;
  if (!recorded.empty()) {
    auto mount = mount_versions(recorded);
    if (mount) {
      // The cache is pruned only after every recorded version has mounted; a failed mount leaves
      // the cache as it was and falls through to a check.
      cache_->delete_all_except(recorded);
      mounted = true;
    } else {
      support::log::error(kTarget, "Failed to mount versions: {}", mount.error().text());
    }
  }

  if (!mounted) {
    auto info = check_updates();
    if (!info) {
      support::log::error(kTarget, "Failed to check updates: {}", info.error().text());
      // Returning here skips start_periodic_check, so no periodic check runs after a failed start.
      return support::err(std::move(info).error());
    }
    // A version whose download failed is not in the cache, so its get_version fails here and
    // start-up fails.
    if (auto mount = mount_versions(info->versions); !mount) {
      support::log::error(kTarget, "Failed to mount versions after update check: {}",
                          mount.error().text());
      return mount;
    }
    if (auto saved = save_state_file(info->versions); !saved) {
      support::log::error(kTarget, "Failed to save state file: {}", saved.error().text());
      return saved;
    }
  }

  start_periodic_check(spawn);
  return {};
}

Result<VersionInfo, Error> VersionManager::check_updates() {
  // A fetch error returns before any download starts, and the state file is left as it was.
  auto info = TRY(checker_->check_updates());
  // Dropped before the document is logged: a name that can be no file name does not reach
  // the log either, however long it is.
  const std::size_t dropped = drop_unusable_entries(info.versions);
  support::log::info(kTarget, "Checking updates {}", info.debug());
  if (dropped > 0) {
    support::log::warn(kTarget,
                       "Skipped {} entries whose app name or version is not a plain path component",
                       dropped);
  }

  using Kind = CheckLines::Kind;
  // Shared with the download threads, which count their outcome lines on it concurrently.
  auto lines = std::make_shared<CheckLines>();
  auto missing = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (const auto& [app, version] : info.versions) {
    if (cache_->has_version(app, version)) continue;
    // Every new version is counted, even when its line is not written. For example, 5001 new
    // versions give 5 lines and then "4996 more new versions detected".
    if (lines->take(Kind::NewVersion)) {
      support::log::info(kTarget, "New version detected for {}: {}, downloading...",
                         models::debug_string(app), models::debug_string(version));
    }
    missing->emplace_back(app, version);
  }
  if (std::size_t more = lines->held_back(Kind::NewVersion)) {
    support::log::info(kTarget, "{} more new versions detected, downloading...", more);
  }
  // Blocks until every download has ended, so the summary counts below are final.
  run_downloads(std::move(missing), info.asset_base_urls, downloader_, cache_, lines);
  if (std::size_t more = lines->held_back(Kind::Downloaded)) {
    support::log::info(kTarget, "Downloaded {} more versions (will be applied on restart)", more);
  }
  if (std::size_t more = lines->held_back(Kind::Failed)) {
    support::log::error(kTarget, "Failed to download {} more versions", more);
  }

  // The document's versions are recorded even if their downloads failed; at the next start,
  // mounting such a version fails and initialize falls back to a check.
  TRY(save_state_file(info.versions));
  return info;
}

Result<void, Error> VersionManager::mount_versions(const VersionMap& versions) {
  support::log::info(kTarget, "Mounting versions: {}", debug_map(versions));
  for (const auto& [app, version] : versions) {
    auto cache = TRY(cache_->get_version(app, version));
    // The handler lock is taken per app and released at the end of each iteration.
    auto store = support::sync::lock_or_fatal(*handler_, "archive store");
    TRY(store->mount_cache(std::move(cache)));
    support::log::info(kTarget, "Mounted {} version {}", models::debug_string(app),
                       models::debug_string(version));
  }
  return {};
}

Result<void, Error> VersionManager::save_state_file(const VersionMap& versions) {
  auto dir = state_file_.parent_path();
  // An empty parent path means a bare file name in the working directory, so no directory is
  // created.
  if (!dir.empty()) TRY(support::fs::create_dir_all(dir));
  models::AppState state{.versions = versions, .http_port = port_};
  auto text = TRY(state.to_string_pretty());
  // Replaced atomically: a crash while writing leaves the old file, never a cut one.
  TRY(support::fs::atomic_replace(state_file_, text));
  return {};
}

void VersionManager::start_periodic_check(const host::runtime::Spawner& spawn) {
  // The task holds a shared_ptr to the manager, which keeps it alive until the loop returns.
  auto started = spawn("version-check",
                       [manager = shared_from_this(), interval = check_interval_](
                           std::stop_token stop) { periodic_check_loop(manager, interval, stop); });
  // A failure to spawn is only logged; initialize still succeeds.
  if (!started)
    support::log::error(kTarget, "Failed to start the periodic check: {}", started.error().text());
}

void VersionManager::periodic_check_loop(std::shared_ptr<VersionManager> manager,
                                         std::chrono::seconds check_interval,
                                         std::stop_token stop) {
  host::runtime::Interval interval(std::max(check_interval, std::chrono::seconds(1)));
  // tick returns false once a stop is requested, which ends the loop.
  while (interval.tick(stop)) {
    auto checked = manager->check_updates();
    // A check cut short because the application is ending has nothing to report.
    if (!checked && !stop.stop_requested())
      support::log::error(kTarget, "Error checking updates: {}", checked.error().text());
  }
}

void VersionManager::download_version(const std::vector<std::string>& base_urls,
                                      const std::string& app, const std::string& version,
                                      std::shared_ptr<download_manager::DownloadManager> downloader,
                                      std::shared_ptr<cache_manager::CacheManager> cache,
                                      CheckLines* lines) {
  using Kind = CheckLines::Kind;
  auto stored = downloader->download(app, version, base_urls);
  if (!stored) {
    // Without a CheckLines, as in a standalone call, every outcome is logged.
    if (!lines || lines->take(Kind::Failed)) {
      support::log::error(kTarget, "Failed to download {} version {}: {}",
                          models::debug_string(app), models::debug_string(version),
                          stored.error().text());
    }
    return;
  }
  // Only a successful download enters the cache index.
  cache->add_version(std::move(*stored));
  if (!lines || lines->take(Kind::Downloaded)) {
    support::log::info(kTarget, "Downloaded {} version {} (will be applied on restart)",
                       models::debug_string(app), models::debug_string(version));
  }
}

}  // namespace window_manager_plugin::app_cache::version_manager
