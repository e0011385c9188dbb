#include "host/plugins/updater_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/fs.h"
#include "support/log.h"

extern char** environ;

namespace host::plugins::updater::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

Error archive_error(std::string message) { return Error(Error::Kind::Archive, std::move(message)); }
Error io_error(std::string message) { return Error(Error::Kind::Io, std::move(message)); }
Error os_error(int errnum, std::string_view what) {
  return io_error(std::string(what) + ": " + support::fs::IoError::from_errno(errnum).text());
}

// The components of an entry name below the package's top-level directory, or nothing when
// the name could lead out of the extraction directory.
std::optional<std::vector<std::string>> inner_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  if (!parts.empty()) parts.erase(parts.begin());  // the package's top-level directory
  return parts;
}

// Whether a symbolic link at `entry` (components below the top level) pointing at `target`
// stays inside the extraction directory.
bool link_stays_inside(const std::vector<std::string>& entry, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  long depth = static_cast<long>(entry.size()) - 1;  // the directory holding the link
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (--depth < 0) return false;
    } else {
      ++depth;
    }
  }
  return true;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path out = base;
  for (const auto& p : parts) out /= p;
  return out;
}

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A temporary directory removed with everything in it when the object goes, whatever the
// installation's outcome.
class ScratchDir {
 public:
  static Result<ScratchDir> create_beside(const fs::path& install_dir) {
    std::string pattern =
        (install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) return ScratchDir(pattern, true);
    int beside_errno = errno;
    if (beside_errno != EACCES && beside_errno != EPERM && beside_errno != EROFS) {
      return support::err(os_error(beside_errno, "Failed to create a temporary directory"));
    }
    // The install directory's parent is not ours to write: extract in the system's temporary
    // directory; moving into place then needs administrator rights.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return support::err(os_error(beside_errno, "Failed to create a temporary directory"));
    pattern = (tmp / "vesk-zarn-update-XXXXXX").string();
    if (::mkdtemp(pattern.data())) return ScratchDir(pattern, false);
    return support::err(os_error(errno, "Failed to create a temporary directory"));
  }
  ScratchDir(ScratchDir&& o) noexcept : path_(std::exchange(o.path_, {})), beside_(o.beside_) {}
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  // False when the install directory's parent refused it and the system's temporary
  // directory holds it instead.
  bool beside() const { return beside_; }

 private:
  ScratchDir(fs::path p, bool beside) : path_(std::move(p)), beside_(beside) {}
  fs::path path_;
  bool beside_;
};

std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

// Asks for administrator rights through pkexec and replaces `install_dir` with `new_dir`
// with them. The paths travel as arguments, never inside the command text.
bool move_as_administrator(const fs::path& pkexec, const fs::path& install_dir, const fs::path& new_dir) {
  std::vector<std::string> args = {pkexec.string(), "/bin/sh", "-c",
                                   "rm -rf -- \"$1\" && mv -- \"$2\" \"$1\"", "sh",
                                   install_dir.string(), new_dir.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<void> move_with_prompt(const fs::path& install_dir, const fs::path& new_dir,
                              const std::optional<AppHandle>& app) {
  support::log::debug(kLogTarget, "app installation needs admin privileges");
  auto pkexec = find_in_path("pkexec");
  if (!pkexec || !app) return support::err(io_error(std::string(kMoveFailed)));
  // The prompt belongs to the main thread; this task waits for its outcome.
  auto done = std::make_shared<std::promise<bool>>();
  auto outcome = done->get_future();
  bool posted = app->run_on_main_thread([done, pkexec = *pkexec, install_dir, new_dir] {
    done->set_value(move_as_administrator(pkexec, install_dir, new_dir));
  });
  bool moved = false;
  if (posted) {
    try {
      moved = outcome.get();
    } catch (const std::future_error&) {
      moved = false;  // the loop ended before the prompt could run
    }
  }
  if (!moved) return support::err(io_error(std::string(kMoveFailed)));
  return {};
}

bool is_permission_error(int errnum) { return errnum == EACCES || errnum == EPERM; }

}  // namespace

Result<void> extract_package(std::span<const std::uint8_t> package, const fs::path& dest) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return support::err(archive_error("the archive library could not be set up"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Names were checked above; these make the library refuse to write through a link that
  // an earlier entry placed, and ".." that slipped past.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return support::err(archive_error(std::string("the update package cannot be read: ") +
                                      archive_error_string(in.get())));
  }

  auto unreadable = [&] {
    const char* why = archive_error_string(in.get());
    return archive_error(std::string("the update package cannot be read: ") + (why ? why : "unknown error"));
  };
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return support::err(unreadable());

    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto parts = inner_components(name);
    auto leaves = [&] {
      return archive_error("the update package holds an entry that leaves the install directory: " + name);
    };
    if (!parts) return support::err(leaves());
    if (parts->empty()) continue;  // the top-level directory itself

    const char* hardlink = archive_entry_hardlink(entry);
    auto type = archive_entry_filetype(entry);
    if (hardlink) {
      auto target = inner_components(hardlink);
      if (!target || target->empty()) return support::err(leaves());
      archive_entry_set_hardlink(entry, join(dest, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*parts, target)) return support::err(leaves());
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return support::err(archive_error("the update package holds an entry of an unsupported type: " + name));
    }
    archive_entry_set_pathname(entry, join(dest, *parts).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return support::err(archive_error("cannot extract " + name + ": " + archive_error_string(out.get())));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      int rd = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rd == ARCHIVE_EOF) break;
      if (rd != ARCHIVE_OK) return support::err(unreadable());
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return support::err(archive_error("cannot extract " + name + ": " + archive_error_string(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return support::err(archive_error("cannot extract " + name + ": " + archive_error_string(out.get())));
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return support::err(archive_error(std::string("cannot finish the extraction: ") + archive_error_string(out.get())));
  }
  return {};
}

Result<void> install_package(std::span<const std::uint8_t> package, const fs::path& install_dir,
                             const std::optional<AppHandle>& app) {
  auto scratch = TRY(ScratchDir::create_beside(install_dir));
  const fs::path new_dir = scratch.path() / "new";
  const fs::path old_dir = scratch.path() / "old";
  if (::mkdir(new_dir.c_str(), 0755) != 0) return support::err(os_error(errno, "Failed to create a temporary directory"));
  TRY(extract_package(package, new_dir));

  // The parent refused our own temporary directory, so it refuses the move as well (which
  // may also lie across file systems now): only administrator rights can replace it.
  if (!scratch.beside()) return move_with_prompt(install_dir, new_dir, app);

  // The installed directory is moved aside first so that the new one can take its name; if
  // the new one then cannot be moved in, the old one goes back.
  if (::rename(install_dir.c_str(), old_dir.c_str()) != 0) {
    int errnum = errno;
    if (is_permission_error(errnum)) return move_with_prompt(install_dir, new_dir, app);
    return support::err(os_error(errnum, "Failed to move the installed app aside"));
  }
  if (::rename(new_dir.c_str(), install_dir.c_str()) != 0) {
    int errnum = errno;
    if (::rename(old_dir.c_str(), install_dir.c_str()) != 0) {
      return support::err(os_error(errnum, "Failed to move the new app into place, and the installed app "
                                           "could not be put back"));
    }
    return support::err(os_error(errnum, kMoveFailed));
  }
  return {};
}

}  // namespace host::plugins::updater::detail
