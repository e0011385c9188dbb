// POSIX implementations of the file operations, with errno turned into IoError.
#include "support/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "support/utf8.h"

namespace support::fs {

std::string IoError::text() const {
  if (custom_) return message_;
  return kind_.message() + " (os error " + std::to_string(kind_.value()) + ")";
}

namespace {

IoError last_error() { return IoError::from_errno(errno); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (which may be the only sign of a failed write).
  Result<void, IoError> close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return err(last_error());
    return {};
  }

 private:
  int fd_;
};

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> sync_fd(int fd) {
  if (::fsync(fd) != 0) return err(last_error());
  return {};
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void, IoError> create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(IoError::from_errno(EEXIST));
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    TRY(create_dir_all(path.parent_path()));
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int e = errno;
    // Created meanwhile by someone else: fine when it is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return err(IoError::from_errno(e));
  }
  return {};
}

namespace {

// Appends what is left to read of `fd` to `out`; more than `max_size` bytes in all is an error
// (the file may grow while it is read).
Result<void, IoError> read_rest(int fd, std::string& out, std::uint64_t max_size,
                                const IoError& too_large) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) return {};
    if (out.size() + static_cast<std::size_t>(n) > max_size) return err(too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string, IoError> valid_utf8(std::string bytes) {
  if (!utf8::is_valid(bytes)) {
    return err(
        IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

}  // namespace

Result<std::string, IoError> read_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return err(last_error());
  Fd fd(raw);
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<std::size_t>(st.st_size));
  TRY(read_rest(fd.get(), out, out.max_size(), IoError::from_errno(EFBIG)));
  return out;
}

Result<std::string, IoError> read_text(const std::filesystem::path& path) {
  return valid_utf8(TRY(read_file(path)));
}

Result<std::string, IoError> read_state_text(const std::filesystem::path& path,
                                             std::uint64_t max_size) {
  const IoError not_regular = IoError::custom(std::errc::invalid_argument, "not a regular file");
  // O_NOFOLLOW: a link is never followed (the file is ours and written by rename, so a
  // link there was planted); O_NONBLOCK: opening a FIFO does not wait for a writer.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP) return err(not_regular);
    return err(last_error());
  }
  Fd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return err(last_error());
  if (S_ISDIR(st.st_mode)) return err(IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(not_regular);
  const IoError too_large = IoError::custom(
      std::errc::file_too_large, "file is larger than " + std::to_string(max_size) + " bytes");
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return err(too_large);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  TRY(read_rest(fd.get(), out, max_size, too_large));
  return valid_utf8(std::move(out));
}

namespace {

// ".<name>.<16 lowercase hex digits>.tmp", the names atomic_replace gives its temporaries.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  constexpr std::size_t kDigits = 16;
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() != 1 + name.size() + 1 + kDigits + kSuffix.size()) return false;
  if (!entry.starts_with('.') || entry.substr(1, name.size()) != name ||
      entry[1 + name.size()] != '.')
    return false;
  if (!entry.ends_with(kSuffix)) return false;
  for (char c : entry.substr(2 + name.size(), kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string name = path.filename().string();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_temporary_of(it->path().filename().string(), name)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<void, IoError> atomic_replace(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp;
  int raw = -1;
  // A fresh random name; O_EXCL makes a clash (or a planted file) fail instead of being
  // written through, and the loop then draws another name.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    std::uint64_t r = 0;
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return err(last_error());
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(r));
    tmp = dir / ("." + path.filename().string() + suffix);
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return err(last_error());
  }
  if (raw < 0) return err(IoError::from_errno(EEXIST));
  Fd fd(raw);
  auto finish = [&]() -> Result<void, IoError> {
    TRY(write_all(fd.get(), bytes));
    TRY(sync_fd(fd.get()));
    TRY(fd.close());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return err(last_error());
    return {};
  };
  if (auto r = finish(); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  // The rename is durable only once the directory entry is on disk.
  int dir_raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_raw < 0) return err(last_error());
  Fd dir_fd(dir_raw);
  return sync_fd(dir_fd.get());
}

Result<void, IoError> remove_tree(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return err(last_error());
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return err(IoError(ec));
  return {};
}

}  // namespace support::fs
