// File-system operations with errors that carry the operating system's text: directory
// creation with all parents, whole-file reads, crash-safe whole-file replacement and
// recursive removal. Thread-safe: the functions share no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.h"

namespace support::fs {

// An I/O failure. From the operating system its text is the error's description followed
// by " (os error N)", e.g. "No such file or directory (os error 2)"; a custom error (built
// by callers for failures of their own, such as invalid data) shows exactly its message.
// kind() is the error condition (errno value) or empty for the generic kind.
class IoError {
 public:
  explicit IoError(std::error_code code) : kind_(code) {}
  static IoError from_errno(int errnum) {
    return IoError(std::error_code(errnum, std::generic_category()));
  }
  // A custom error of kind `kind` (an empty error_code for the generic kind).
  static IoError custom(std::error_code kind, std::string message) {
    IoError e(kind);
    e.message_ = std::move(message);
    e.custom_ = true;
    return e;
  }
  static IoError custom(std::errc kind, std::string message) {
    return custom(std::make_error_code(kind), std::move(message));
  }
  static IoError other(std::string message) {
    return custom(std::error_code(), std::move(message));
  }

  std::string text() const;
  const std::error_code& kind() const { return kind_; }
  bool is_not_found() const { return kind_ == std::errc::no_such_file_or_directory; }

  friend bool operator==(const IoError&, const IoError&) = default;
  friend std::ostream& operator<<(std::ostream& os, const IoError& e) { return os << e.text(); }

 private:
  std::error_code kind_;
  std::string message_;
  bool custom_ = false;
};

// Creates `path` and every missing parent with mode 0o777 (less the umask, as mkdir(2)
// does). An existing directory is fine; an existing non-directory is an error.
Result<void, IoError> create_dir_all(const std::filesystem::path& path);

// Whether something is at `path`, following links (a dangling link is nothing).
bool path_exists(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string, IoError> read_file(const std::filesystem::path& path);

// The whole content of a file that must be UTF-8 text; other bytes fail with an error of
// the invalid-data kind: "stream did not contain valid UTF-8".
Result<std::string, IoError> read_text(const std::filesystem::path& path);

// State files are read whole at start; one larger than this counts as invalid, so a
// planted or runaway file cannot grow the process or delay the start without bound.
inline constexpr std::uint64_t kMaxStateFileSize = 16u << 20;

// The whole content of a file this program keeps its own state in, as UTF-8 text, read
// only when `path` itself is a regular file of at most `max_size` bytes. A symbolic link,
// FIFO or device fails at once without blocking ("not a regular file", of the
// invalid-input kind), a directory as reading one does (EISDIR), a larger file with "file
// is larger than N bytes"; bytes that are not UTF-8 fail as read_text does.
Result<std::string, IoError> read_state_text(const std::filesystem::path& path,
                                             std::uint64_t max_size = kMaxStateFileSize);

// Removes the temporary files that atomic_replace left beside `path` when the process
// died before its rename (".<file name>.<16 hex digits>.tmp"). Nothing else is touched;
// a missing directory or a file that cannot be removed is passed over. Meant for the
// start, before anything writes `path`. Returns how many files went.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes` so that readers and a crash see either the old
// or the new content, never a cut one: the bytes go to a new temporary file in the same
// directory, are synced, and the file is renamed over `path`; then the directory is
// synced. The directory must exist (it is not created). The new file gets mode 0o666 less
// the umask, as a plainly created file would.
Result<void, IoError> atomic_replace(const std::filesystem::path& path, std::string_view bytes);

// Removes a file, or a directory with everything in it (symbolic links are removed, not
// followed). A missing path is an error of the not-found kind.
Result<void, IoError> remove_tree(const std::filesystem::path& path);

}  // namespace support::fs
