#include "plugin/app_cache/download_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/check.h"
#include "support/fs.h"
#include "support/zip.h"

namespace window_manager_plugin::app_cache::download_manager {
namespace {

using support::fs::IoError;

IoError last_error() { return IoError::from_errno(errno); }

// Written data is handed to the device in pieces of this size while the download goes on,
// so the final full sync only waits for the last piece instead of the whole archive.
constexpr off_t kWritebackChunk = 1 << 20;

// The partial file of one attempt; closed (unsynced) if the attempt ends early.
class PartialFile {
 public:
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void, IoError> open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return support::err(last_error());
    return {};
  }
  Result<void, IoError> write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return support::err(last_error());
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      written_ += n;
    }
    if (written_ - flushed_ >= kWritebackChunk) {
      // Starts writeback without waiting for it; a failure here only means the final sync
      // does all the work, and that sync reports any real error.
      ::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
      flushed_ = written_;
    }
    return {};
  }
  // Makes data and metadata durable, then closes.
  Result<void, IoError> sync_and_close() {
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      auto e = last_error();
      ::close(fd);
      return support::err(e);
    }
    if (::close(fd) != 0) return support::err(last_error());
    return {};
  }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  off_t written_ = 0;
  off_t flushed_ = 0;
};

}  // namespace

std::string archive_url(std::string_view base_url, std::string_view app, std::string_view version) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string url(base_url);
  url.append("/").append(app).append("/").append(version).append(".zip");
  return url;
}

std::shared_ptr<DownloadManager> DownloadManager::create(std::filesystem::path cache_dir,
                                                         support::http::Options options,
                                                         std::uint64_t max_archive_size) {
  auto client = support::http::Client::create(std::move(options));
  if (!client) VZ_FATAL("Failed to create HTTP client: " + client.error());
  return std::shared_ptr<DownloadManager>(
      new DownloadManager(std::move(cache_dir), std::move(*client), max_archive_size));
}

Result<AppCache, Error> DownloadManager::download(std::string_view app, std::string_view version,
                                                  const std::vector<std::string>& base_urls) const {
  auto app_dir = cache_dir_ / std::string(app);
  TRY(support::fs::create_dir_all(app_dir));
  auto partial = app_dir / (std::string(version) + ".tmp");
  auto archive = app_dir / (std::string(version) + ".zip");
  AppCache record{.app = std::string(app), .version = std::string(version), .path = archive};
  if (support::fs::path_exists(archive)) return record;

  // A stale partial download from an earlier run; a missing one is the usual case.
  ::unlink(partial.c_str());

  // A download that fails leaves no empty app folder: a document naming many apps that
  // cannot be fetched would otherwise leave one per app for good. rmdir(2) removes only an
  // empty one, so a partial download (or anything else in it) keeps its folder.
  auto failed = [&](Error e) -> Result<AppCache, Error> {
    ::rmdir(app_dir.c_str());
    return support::err(std::move(e));
  };
  std::optional<Error> last;
  for (const auto& base : base_urls) {
    auto attempt = download_from_url(archive_url(base, app, version), partial);
    if (!attempt) {
      last = std::move(attempt).error();
      continue;
    }
    if (::rename(partial.c_str(), archive.c_str()) != 0) return failed(Error(last_error()));
    return record;
  }
  if (last) return failed(std::move(*last));
  return failed(Error::download_failed("Failed to download " + std::string(app) + "/" +
                                       std::string(version) + " from all URLs"));
}

Result<void, Error> DownloadManager::download_from_url(std::string_view url,
                                                       const std::filesystem::path& partial) const {
  PartialFile file;
  std::optional<IoError> file_error;
  support::http::BodyReceiver receiver{
      .start =
          [&] {
            auto opened = file.open(partial);
            if (!opened) file_error = opened.error();
            return opened.has_value();
          },
      .chunk =
          [&](std::string_view bytes) {
            auto written = file.write(bytes);
            if (!written) file_error = written.error();
            return written.has_value();
          },
      .content_length = nullptr,
      .max_size = max_archive_size_,
  };
  auto fetched = client_.get(url, receiver);
  if (file_error) return support::err(Error(*file_error));
  if (!fetched) {
    if (fetched.error().kind() == support::http::Error::Kind::TooLarge && file.is_open()) {
      // Known garbage of up to the bound's size: not kept until the next start.
      ::unlink(partial.c_str());
    }
    return support::err(Error(fetched.error()));
  }
  TRY(file.sync_and_close());

  // A body that is not a ZIP archive (an error page sent with status 200, an empty body)
  // would be mounted and fail at every later start, and never be fetched again: it fails
  // this attempt instead, so the next base URL is tried.
  int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return support::err(Error(last_error()));
  auto opened = support::zip::Archive::open(fd);
  if (!opened) {
    return support::err(Error(support::http::Error::decode(url, opened.error().text)));
  }
  return {};
}

}  // namespace window_manager_plugin::app_cache::download_manager
