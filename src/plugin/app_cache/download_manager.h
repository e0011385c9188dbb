// Downloads of web-app archives into the archive cache: one version at a time, tried
// against the init configuration's base URLs in order, the body streamed to
// "<app>/<version>.tmp", synced, checked to open as a ZIP archive and only then renamed to
// "<app>/<version>.zip", so the cache never holds a cut body or an error page under an
// archive name.
//
// Threads: any thread; downloads of different versions may run at once and share the one
// HTTP client. Shared (std::shared_ptr) by the version manager and its download tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/app_cache/error.h"
#include "plugin/app_cache/models.h"
#include "support/http_client.h"
#include "support/result.h"

namespace window_manager_plugin::app_cache::download_manager {

using error::Error;
using models::AppCache;
using models::VersionMap;
using support::Result;

// "<base without any trailing '/'>/<app>/<version>.zip"; nothing is encoded.
std::string archive_url(std::string_view base_url, std::string_view app, std::string_view version);

// The largest archive stored. An answer that states or sends more fails that attempt as
// soon as the excess arrives (an HTTP body error) and its partial file is removed, so an
// endless body neither fills the disk nor is kept until the next start.
inline constexpr std::uint64_t kMaxArchiveSize = 1ull << 30;

class DownloadManager {
 public:
  // Builds the HTTP client with `options` (the stall bounds; the defaults are production's).
  // A client that cannot be built ends the program: "Failed to create HTTP client".
  // `max_archive_size` is the bound above; tests shrink it.
  static std::shared_ptr<DownloadManager> create(std::filesystem::path cache_dir,
                                                 support::http::Options options = {},
                                                 std::uint64_t max_archive_size = kMaxArchiveSize);

  // Stores the archive of `app` `version` and returns its record. `app` and `version` must
  // each be one plain path component (the caller filters them). An archive already on disk
  // is returned without a request. Otherwise each base URL is tried in order until one
  // attempt succeeds; fails with the last attempt's error, with Io when the app directory
  // cannot be created or the finished download cannot be renamed, or with DownloadFailed
  // ("Failed to download <app>/<version> from all URLs") when `base_urls` is empty. A failed
  // download removes the app directory when it is left empty.
  Result<AppCache, Error> download(std::string_view app, std::string_view version,
                                   const std::vector<std::string>& base_urls) const;

  // One attempt: GET `url` into `partial` (created or emptied once a 2xx answer begins),
  // synced to the device, then checked to open as a ZIP archive. Fails with Http (request,
  // status, body, or a body that is not a ZIP archive) or Io (the file). The partial file
  // stays as the attempt left it, except after a body over the size bound, which is removed.
  Result<void, Error> download_from_url(std::string_view url,
                                        const std::filesystem::path& partial) const;

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

 private:
  DownloadManager(std::filesystem::path cache_dir, support::http::Client client,
                  std::uint64_t max_archive_size)
      : cache_dir_(std::move(cache_dir)),
        client_(std::move(client)),
        max_archive_size_(max_archive_size) {}

  std::filesystem::path cache_dir_;
  support::http::Client client_;
  std::uint64_t max_archive_size_;
};

}  // namespace window_manager_plugin::app_cache::download_manager
