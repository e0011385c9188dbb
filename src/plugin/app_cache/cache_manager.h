// The archive cache on disk ("appCache": one directory per web app holding "<version>.zip"
// archives and "<version>.tmp" partial downloads) and its in-memory index. The index is
// read from disk once, by create(), and afterwards changes only through add_version and
// delete_all_except: presence tests and lookups never touch the disk.
//
// Threads: any thread. The index sits behind one lock, held only for in-memory work except
// in delete_all_except, which removes files under it; no other lock is taken meanwhile.
// Shared (std::shared_ptr) by the version manager and its download tasks.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/app_cache/error.h"
#include "plugin/app_cache/models.h"
#include "support/result.h"
#include "support/sync.h"

namespace window_manager_plugin::app_cache::cache_manager {

using error::Error;
using models::AppCache;
using models::VersionMap;
using support::Result;

// How the cache judges a directory entry's name: the extension is the text after the last
// "." ("1.0.0.zip" → "zip"), none when there is no "." or the only one comes first (".zip");
// the stem is the name without the extension and that ".". Compared exactly, case included.
struct FileName {
  std::string_view stem;
  std::string_view extension;  // empty when there is none
  bool has_extension = false;
};
FileName split_file_name(std::string_view name);

class CacheManager {
 public:
  // Scans `cache_dir`. A directory that does not exist gives an empty index and creates
  // nothing. Fails with Io when the cache directory or an app directory cannot be read
  // entry by entry, or when an app directory's name is not UTF-8 ("Invalid app directory
  // name"). An app directory that cannot be listed at all is left out silently.
  static Result<std::shared_ptr<CacheManager>, Error> create(std::filesystem::path cache_dir);

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  // Whether the index holds exactly this app and version.
  bool has_version(std::string_view app, std::string_view version) const;

  // A copy of the record of this app and version, or VersionNotFound ("<app>/<version>").
  Result<AppCache, Error> get_version(std::string_view app, std::string_view version) const;

  // Appends `cache` to its app's list unless that version is already known. Callers never
  // add the same app and version from two threads at once (the test and the append are
  // two steps).
  void add_version(AppCache cache);

  // Removes from disk and index every archive whose version is not the one `keep` names
  // for its app (all archives of apps `keep` does not name). A file that cannot be removed
  // is ignored; its record goes all the same. A kept record stays even when its file is
  // missing.
  void delete_all_except(const VersionMap& keep);

  // Removes every "*.tmp" entry of every app directory. Runs before any download exists;
  // takes no lock and leaves the index alone. Files directly in the cache directory are
  // not looked at. Fails with Io when the cache directory or an app directory cannot be
  // read entry by entry; what was removed so far stays removed.
  Result<void, Error> cleanup_partial_downloads() const;

  // The index as it stands, for tests and diagnostics: app → records in index order.
  std::map<std::string, std::vector<AppCache>> snapshot() const;

 private:
  explicit CacheManager(std::filesystem::path cache_dir) : cache_dir_(std::move(cache_dir)) {}
  Result<void, Error> scan(std::map<std::string, std::vector<AppCache>>& index) const;

  std::filesystem::path cache_dir_;
  mutable support::sync::Mutex<std::map<std::string, std::vector<AppCache>>> app_caches_;
};

}  // namespace window_manager_plugin::app_cache::cache_manager
