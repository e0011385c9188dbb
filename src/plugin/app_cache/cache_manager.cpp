/*
 * Keeps a locked index of zip archives stored as <cache dir>/<app>/<version>.zip, keyed by app
 * directory name. create() fills the index once from a scan of the disk. add_version() and
 * delete_all_except() change it later, and delete_all_except() also unlinks archives, while the
 * other lookups only read it. cleanup_partial_downloads() walks the same two directory levels to
 * unlink .tmp files and leaves the index alone.
 */
#include "plugin/app_cache/cache_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/fs.h"
#include "support/sync_check.h"
#include "support/utf8.h"

namespace window_manager_plugin::app_cache::cache_manager {
namespace {

using support::fs::IoError;

// The names of a directory's entries in listing order ("." and ".." left out).
// `open_error` is set when the directory could not be opened (callers differ on whether
// that matters); a failure while reading an opened listing is an error.
struct Listing {
  std::optional<IoError> open_error;
  std::vector<std::string> names;
};

support::Result<Listing, IoError> list_dir(const std::filesystem::path& dir) {
  Listing listing;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    listing.open_error = IoError::from_errno(errno);
    return listing;
  }
  while (true) {
    // readdir returns null both at the end of the listing and on failure, so errno is cleared
    // first to tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(d);
    if (!entry) {
      // Saved before closedir, which may change errno.
      int e = errno;
      ::closedir(d);
      if (e != 0) return support::err(IoError::from_errno(e));
      return listing;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
}

// stat follows symlinks, so a link to a directory counts as a directory. A missing path counts as
// not one.
bool is_dir(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FileName split_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  // Splits at the last dot, so "1.2.0.zip" gives stem "1.2.0" and extension "zip". With no dot, or
  // only a leading one as in ".zip", the whole name is the stem and there is no extension. "a."
  // has an empty extension.
  if (dot == std::string_view::npos || dot == 0) return FileName{.stem = name};
  return FileName{
      .stem = name.substr(0, dot), .extension = name.substr(dot + 1), .has_extension = true};
}

Result<std::shared_ptr<CacheManager>, Error> CacheManager::create(std::filesystem::path cache_dir) {
  std::shared_ptr<CacheManager> manager(new CacheManager(std::move(cache_dir)));
  {
    // The index stays locked for the whole scan, and a scan error fails create().
    auto index = support::sync::lock_or_fatal(manager->app_caches_, "archive cache index");
    TRY(manager->scan(*index));
  }
  return manager;
}

Result<void, Error> CacheManager::scan(std::map<std::string, std::vector<AppCache>>& index) const {
  // A missing cache directory is an empty cache. A cache directory that exists but cannot be
  // opened is an error, while an app directory that cannot be opened is skipped.
  if (!support::fs::path_exists(cache_dir_)) return {};
  auto listing = TRY(list_dir(cache_dir_));
  if (listing.open_error) return support::err(Error(*listing.open_error));
  for (const auto& app : listing.names) {
    auto app_dir = cache_dir_ / app;
    if (!is_dir(app_dir)) continue;
    // Plain files are skipped before this check, so only a directory with a non-UTF-8 name fails
    // the scan. A non-UTF-8 version stem only skips that file.
    if (!support::utf8::is_valid(app)) {
      return support::err(
          Error(IoError::custom(std::errc::illegal_byte_sequence, "Invalid app directory name")));
    }
    auto files = TRY(list_dir(app_dir));
    if (files.open_error) continue;
    std::vector<AppCache> records;
    for (const auto& file : files.names) {
      auto parts = split_file_name(file);
      if (!parts.has_extension || parts.extension != "zip" || !support::utf8::is_valid(parts.stem))
        continue;
      // The version is the stem, so "2.1.0.zip" gives "2.1.0". An app directory with no such file
      // gets no entry.
      records.push_back(
          AppCache{.app = app, .version = std::string(parts.stem), .path = app_dir / file});
    }
    if (!records.empty()) index[app] = std::move(records);
  }
  return {};
}

bool CacheManager::has_version(std::string_view app, std::string_view version) const {
  auto index = support::sync::lock_or_fatal(app_caches_, "archive cache index");
  auto it = index->find(std::string(app));
  if (it == index->end()) return false;
  for (const auto& record : it->second) {
    if (record.version == version) return true;
  }
  return false;
}

Result<AppCache, Error> CacheManager::get_version(std::string_view app,
                                                  std::string_view version) const {
  {
    // The lock is released before the not-found error is built.
    auto index = support::sync::lock_or_fatal(app_caches_, "archive cache index");
    auto it = index->find(std::string(app));
    if (it != index->end()) {
      for (const auto& record : it->second) {
        if (record.version == version) return record;
      }
    }
  }
  return support::err(Error::version_not_found(std::string(app) + "/" + std::string(version)));
}

void CacheManager::add_version(AppCache cache) {
  // A version already indexed is ignored, and its earlier record, with its path, stays. The check
  // and the insert take the lock separately.
  if (has_version(cache.app, cache.version)) return;
  auto index = support::sync::lock_or_fatal(app_caches_, "archive cache index");
  (*index)[cache.app].push_back(std::move(cache));
}

void CacheManager::delete_all_except(const VersionMap& keep) {
  auto index = support::sync::lock_or_fatal(app_caches_, "archive cache index");
  for (auto& [app, records] : *index) {
    auto kept = keep.find(app);
    // Records to delete are copied out first, because erasing from `records` while looping over it
    // would invalidate the loop. For example, index {a:[1,2], b:[3]} with keep {a:"2"} unlinks a's
    // 1 and b's 3 and leaves {a:[2]}.
    std::vector<AppCache> doomed;
    for (const auto& record : records) {
      if (kept == keep.end() || record.version != kept->second) doomed.push_back(record);
    }
    for (const auto& record : doomed) {
      // An archive that cannot be removed only costs disk space: its record goes anyway,
      // so it is neither mounted nor counted as present again during this run.
      if (support::fs::path_exists(record.path)) ::unlink(record.path.c_str());
      std::erase_if(records, [&](const AppCache& r) { return r.version == record.version; });
    }
  }
  // Apps that lost their last record are dropped, so the index holds no empty lists.
  std::erase_if(*index, [](const auto& entry) { return entry.second.empty(); });
}

Result<void, Error> CacheManager::cleanup_partial_downloads() const {
  if (!support::fs::path_exists(cache_dir_)) return {};
  auto listing = TRY(list_dir(cache_dir_));
  if (listing.open_error) return support::err(Error(*listing.open_error));
  for (const auto& app : listing.names) {
    auto app_dir = cache_dir_ / app;
    if (!is_dir(app_dir)) continue;
    // Unlike scan(), names are not checked for UTF-8 here.
    auto files = TRY(list_dir(app_dir));
    if (files.open_error) continue;
    for (const auto& file : files.names) {
      auto parts = split_file_name(file);
      if (!parts.has_extension || parts.extension != "tmp") continue;
      // A partial download that cannot be removed is emptied by the next download of that
      // version; nothing depends on it being gone now.
      ::unlink((app_dir / file).c_str());
    }
  }
  return {};
}

std::map<std::string, std::vector<AppCache>> CacheManager::snapshot() const {
  auto index = support::sync::lock_or_fatal(app_caches_, "archive cache index");
  // A copy taken under the lock, which the caller reads without holding it.
  return *index;
}

}  // namespace window_manager_plugin::app_cache::cache_manager
