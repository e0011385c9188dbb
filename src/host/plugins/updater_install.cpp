#include "host/plugins/updater_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/fs.h"
#include "support/log.h"
#include "support/utf8.h"

extern char** environ;

namespace host::plugins::updater::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveFailed = "Failed to move the new app into place";
// More links than this on one path is a loop, as for the kernel.
constexpr int kMaxLinkHops = 40;

Error archive_error(std::string message) { return Error(Error::Kind::Archive, std::move(message)); }
Error io_error(std::string message) { return Error(Error::Kind::Io, std::move(message)); }
Error os_error(int errnum, std::string_view what) {
  return io_error(std::string(what) + ": " + support::fs::IoError::from_errno(errnum).text());
}
Error not_a_bundle(const fs::path& dir, std::string_view why) {
  return Error(Error::Kind::NotInstallable,
               "`" + dir.string() + "` is not an application bundle: " + std::string(why));
}

using Parts = std::vector<std::string>;

// The components of an entry name, or nothing when the name could lead out of the
// extraction directory ("..", absolute) or is not portable ("\" and ":").
std::optional<Parts> name_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  Parts parts;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

fs::path join(const fs::path& base, const Parts& parts) {
  fs::path out = base;
  for (const auto& p : parts) out /= p;
  return out;
}

std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Resolves the link text `target` from the directory `base` (components below `root`) the
// way the kernel would, following the links already in the tree. Answers the components of
// the file it names, or nothing when a step leaves `root`, a link is absolute, a component
// is missing or not a directory, or the links loop.
std::optional<Parts> resolve_inside(const fs::path& root, Parts base, std::string_view target,
                                    int& hops) {
  if (target.empty() || target.starts_with('/')) return std::nullopt;
  Parts at = std::move(base);
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return std::nullopt;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    auto st = lstat_of(join(root, at));
    if (!st) return std::nullopt;
    if (S_ISLNK(st->st_mode)) {
      if (++hops > kMaxLinkHops) return std::nullopt;
      std::error_code ec;
      const std::string text = fs::read_symlink(join(root, at), ec).string();
      if (ec) return std::nullopt;
      at.pop_back();
      auto resolved = resolve_inside(root, std::move(at), text, hops);
      if (!resolved) return std::nullopt;
      at = std::move(*resolved);
      st = lstat_of(join(root, at));
      if (!st) return std::nullopt;
    }
    if (!target.empty() && !S_ISDIR(st->st_mode)) return std::nullopt;
  }
  return at;
}

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// A temporary directory removed with everything in it when the object goes, whatever the
// installation's outcome.
class ScratchDir {
 public:
  static Result<ScratchDir> create_beside(const fs::path& bundle) {
    std::string pattern =
        (bundle.parent_path() / ("." + bundle.filename().string() + ".update-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) return ScratchDir(pattern, true);
    int beside_errno = errno;
    if (beside_errno != EACCES && beside_errno != EPERM && beside_errno != EROFS) {
      return support::err(os_error(beside_errno, "Failed to create a temporary directory"));
    }
    // The bundle's parent is not ours to write: stage in the system's temporary directory;
    // moving into place then needs administrator rights.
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
  // False when the bundle's parent refused it and the system's temporary directory holds
  // it instead.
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

// The process's umask, read without changing it (umask(2) can only set it, which would race
// with other threads creating files).
mode_t current_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
  }
  return 022;
}

// Writes `text` as the file `name` of the new bundle, in place of anything the package put
// there; `what` names it in errors.
Result<void> write_bundle_file(const fs::path& dir, std::string_view name, std::string_view text,
                               std::string_view what) {
  const std::string failed = "Failed to write the " + std::string(what);
  const fs::path file = dir / name;
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return support::err(os_error(errno, failed));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return support::err(os_error(errno, failed));
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int errnum = n < 0 ? errno : EIO;
      ::close(fd);
      return support::err(os_error(errnum, failed));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return support::err(os_error(errno, failed));
  return {};
}

// ---- Shared prefixes and the manifest -----------------------------------------------------

// `path` made absolute, its links resolved as far as it exists, without a trailing "/".
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) out = path.lexically_normal();
  while (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Why `dir` is shared with other programs however it is named, or nothing.
std::optional<std::string_view> shared_prefix(const fs::path& dir) {
  const fs::path at = resolved(dir);
  for (const char* system : {"/", "/usr", "/usr/local", "/opt"}) {
    if (at == resolved(system)) return "it is a shared system prefix";
  }
  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env) return std::nullopt;
  constexpr std::string_view kHome = "it is shared with the home directory";
  const fs::path home = resolved(home_env);
  if (at == resolved(home / ".local")) return kHome;
  for (fs::path p = home;; p = p.parent_path()) {
    if (at == p) return kHome;
    if (p == p.parent_path()) return std::nullopt;
  }
}

// A file name as the manifest writes it: "\" as "\\", a line break as "\n" and each byte
// that is not part of UTF-8 as "\xHH", so that the manifest is UTF-8 text of one name a line.
std::string manifest_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = support::utf8::sequence_length(name, i);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(name[i]));
      out += buf;
      ++i;
      continue;
    }
    if (name[i] == '\\') {
      out += "\\\\";
    } else if (name[i] == '\n') {
      out += "\\n";
    } else {
      out.append(name, i, n);
    }
    i += n;
  }
  return out;
}

// One entry found under a bundle: its path relative to the bundle in the manifest's form,
// and where it is.
struct Entry {
  std::string listed;
  fs::path path;
  bool is_dir = false;
};

// The entries directly in `dir` (relative path `listed`, empty at the top), sorted by name,
// without the marker and the manifest at the top.
support::Result<std::vector<Entry>, support::fs::IoError> entries_of(const fs::path& dir,
                                                                     const std::string& listed) {
  std::error_code ec;
  std::vector<Entry> out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (listed.empty() && (name == kMarkerName || name == kManifestName)) continue;
    auto st = lstat_of(it->path());
    out.push_back(Entry{.listed = (listed.empty() ? "" : listed + "/") + manifest_name(name),
                        .path = it->path(),
                        .is_dir = st && S_ISDIR(st->st_mode)});
  }
  if (ec) return support::err(support::fs::IoError(ec));
  std::sort(out.begin(), out.end(),
            [](const Entry& a, const Entry& b) { return a.path.filename() < b.path.filename(); });
  return out;
}

// Calls `visit` for every entry under `root`, breadth first and in name order, links not
// followed, until it fails. A folder that cannot be listed fails with `unreadable`'s error
// (given the folder's listed path and the I/O error).
template <typename Visit, typename Unreadable>
Result<void> walk(const fs::path& root, Visit visit, Unreadable unreadable) {
  std::vector<Entry> pending{Entry{.listed = "", .path = root, .is_dir = true}};
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const Entry at = pending[next];
    auto found = entries_of(at.path, at.listed);
    if (!found) return support::err(unreadable(at.listed, found.error()));
    for (Entry& e : *found) {
      TRY(visit(e));
      if (e.is_dir) pending.push_back(std::move(e));
    }
  }
  return {};
}

// Whether every entry under `bundle` is one its installation wrote.
Result<void> check_manifest(const fs::path& bundle) {
  const std::string name(kManifestName);
  auto text = support::fs::read_state_text(bundle / kManifestName, kMaxManifestSize);
  if (!text && text.error().is_not_found())
    return support::err(not_a_bundle(bundle, "it has no bundle manifest `" + name + "`"));
  if (!text) {
    return support::err(not_a_bundle(
        bundle, "its bundle manifest `" + name + "` cannot be read: " + text.error().text()));
  }
  std::set<std::string, std::less<>> listed;
  std::set<std::string, std::less<>> on_the_way;  // directories that hold a listed entry
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty()) continue;
    listed.emplace(line);
    for (std::size_t slash = line.find('/'); slash != std::string_view::npos;
         slash = line.find('/', slash + 1)) {
      on_the_way.emplace(line.substr(0, slash));
    }
  }
  return walk(
      bundle,
      [&](const Entry& e) -> Result<void> {
        if (listed.contains(e.listed) || (e.is_dir && on_the_way.contains(e.listed))) return {};
        return support::err(
            not_a_bundle(bundle, "it holds `" + e.listed + "`, which was not installed with it"));
      },
      [&](const std::string& folder, const support::fs::IoError& e) {
        return not_a_bundle(bundle, "its folder `" + (folder.empty() ? "." : folder) +
                                        "` cannot be read: " + e.text());
      });
}

bool is_permission_error(int errnum) { return errnum == EACCES || errnum == EPERM; }

}  // namespace

Result<void> check_bundle(const fs::path& dir) {
  if (auto why = shared_prefix(dir)) return support::err(not_a_bundle(dir, *why));
  auto marker = lstat_of(dir / kMarkerName);
  if (!marker || !S_ISREG(marker->st_mode)) {
    return support::err(
        not_a_bundle(dir, "it has no bundle marker `" + std::string(kMarkerName) + "`"));
  }
  std::ifstream in(dir / kMarkerName);
  std::string first_line;
  std::getline(in, first_line);
  if (first_line + "\n" != kMarkerText) {
    return support::err(not_a_bundle(
        dir, "its bundle marker `" + std::string(kMarkerName) + "` names another application"));
  }
  auto executable = lstat_of(dir / kExecutable);
  if (!executable || !S_ISREG(executable->st_mode)) {
    return support::err(not_a_bundle(dir, "it holds no `" + std::string(kExecutable) + "`"));
  }
  return check_manifest(dir);
}

Result<std::string> manifest_of(const fs::path& dir) {
  std::vector<std::string> names;
  TRY(walk(
      dir,
      [&](const Entry& e) -> Result<void> {
        names.push_back(e.listed);
        return {};
      },
      [](const std::string& folder, const support::fs::IoError& e) {
        return io_error("Failed to list the new app's folder `" + folder + "`: " + e.text());
      }));
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out;
}

Result<fs::path> bundle_of(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  if (executable.filename() != fs::path(kExecutable).filename() || bin.filename() != "bin" ||
      !bin.has_parent_path() || bin.parent_path() == bin) {
    return support::err(Error(Error::Kind::NotInstallable,
                              "the running executable `" + executable.string() + "` is not `" +
                                  std::string(kExecutable) + "` in an application bundle"));
  }
  fs::path dir = bin.parent_path();
  TRY(check_bundle(dir));
  return dir;
}

Result<void> extract_package(std::span<const std::uint8_t> package, const fs::path& dest,
                             mode_t umask) {
  ReadArchive in(archive_read_new(), &archive_read_free);
  WriteArchive out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return support::err(archive_error("the archive library could not be set up"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Modes are set below (no ARCHIVE_EXTRACT_PERM: the library applies the umask as well).
  // Links are made only after every file, so no entry is ever written through one; the
  // secure flags are a second guard.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // The library leaves some failures without a text (its error string is then null).
  auto unreadable = [&] {
    const char* why = archive_error_string(in.get());
    return archive_error(std::string("the update package cannot be read: ") +
                         (why ? why : "unknown error"));
  };
  if (archive_read_open_memory(in.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return support::err(unreadable());
  }
  auto cannot_extract = [&](const std::string& name) {
    const char* why = archive_error_string(out.get());
    return archive_error("cannot extract " + name + ": " + (why ? why : "unknown error"));
  };

  struct Link {
    std::string name;  // as in the package, for messages
    Parts parts;       // below the top-level directory
    std::string target;
  };
  std::vector<Link> links;
  std::optional<std::string> top;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return support::err(unreadable());

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = name_components(name);
    if (!parts)
      return support::err(
          archive_error("the update package holds an entry that leaves the bundle: " + name));
    if (parts->empty()) continue;  // "./"
    if (!top) top = parts->front();
    if (parts->front() != *top) {
      return support::err(
          archive_error("the update package must hold exactly one top-level directory, but it "
                        "holds `" +
                        *top + "` and `" + parts->front() + "`"));
    }
    const auto type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    parts->erase(parts->begin());
    if (parts->empty()) {
      if (type != AE_IFDIR || hardlink) {
        return support::err(archive_error("the update package's top-level entry `" + name +
                                          "` is not a directory"));
      }
      continue;
    }

    if (hardlink) {
      // Only a file extracted before may be linked to; no link exists yet.
      auto target = name_components(hardlink);
      std::optional<struct stat> st;
      if (target && target->size() > 1 && target->front() == *top) {
        target->erase(target->begin());
        st = lstat_of(join(dest, *target));
      }
      if (!st || !S_ISREG(st->st_mode)) {
        return support::err(
            archive_error("the update package holds a hard link that does not lead to a file of "
                          "the bundle: " +
                          name));
      }
      archive_entry_set_hardlink(entry, join(dest, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      links.push_back(Link{name, std::move(*parts), target ? target : ""});
      continue;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return support::err(
          archive_error("the update package holds an entry of an unsupported type: " + name));
    }
    // No setuid, setgid or sticky bit; nothing the user's umask would not allow.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777 & ~umask);
    archive_entry_set_pathname(entry, join(dest, *parts).c_str());

    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return support::err(cannot_extract(name));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      int rd = archive_read_data_block(in.get(), &block, &size, &offset);
      if (rd == ARCHIVE_EOF) break;
      if (rd != ARCHIVE_OK) return support::err(unreadable());
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
        return support::err(cannot_extract(name));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return support::err(cannot_extract(name));
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const char* why = archive_error_string(out.get());
    return support::err(archive_error(std::string("cannot finish the extraction: ") +
                                      (why ? why : "unknown error")));
  }

  // The links, each in a real directory of the tree (never through another link), then each
  // judged by where it leads once every link is in place.
  auto stray_link = [](const Link& link) {
    return archive_error(
        "the update package holds a link that does not resolve inside the bundle: " + link.name);
  };
  for (const Link& link : links) {
    if (link.target.empty() || link.target.starts_with('/')) return support::err(stray_link(link));
    fs::path dir = dest;
    for (std::size_t i = 0; i + 1 < link.parts.size(); ++i) {
      dir /= link.parts[i];
      auto st = lstat_of(dir);
      if (!st && ::mkdir(dir.c_str(), 0777 & ~umask) != 0) {
        return support::err(os_error(errno, "cannot extract " + link.name));
      }
      if (st && !S_ISDIR(st->st_mode)) return support::err(stray_link(link));
    }
    if (::symlink(link.target.c_str(), (dir / link.parts.back()).c_str()) != 0) {
      return support::err(os_error(errno, "cannot extract " + link.name));
    }
  }
  for (const Link& link : links) {
    int hops = 0;
    Parts base(link.parts.begin(), link.parts.end() - 1);
    if (!resolve_inside(dest, std::move(base), link.target, hops))
      return support::err(stray_link(link));
  }

  if (!top) return support::err(archive_error("the update package is empty"));
  auto bin = lstat_of(dest / "bin");
  auto executable = lstat_of(dest / kExecutable);
  if (!bin || !S_ISDIR(bin->st_mode) || !executable || !S_ISREG(executable->st_mode) ||
      !(executable->st_mode & S_IXUSR)) {
    return support::err(archive_error("the update package holds no executable regular file `" +
                                      *top + "/" + std::string(kExecutable) + "`"));
  }
  return {};
}

Result<void> move_as_administrator(const fs::path& bundle, const fs::path& new_dir,
                                   const std::optional<AppHandle>& app) {
  support::log::debug(kLogTarget, "app installation needs admin privileges");
  auto pkexec = find_in_path("pkexec");
  if (!pkexec || !app) return support::err(io_error(std::string(kMoveFailed)));

  // The paths travel as arguments, never inside the command text; the command replaces only
  // a directory that still carries the bundle marker. The new tree is copied next to the
  // bundle first, into a directory only the administrator can enter, as files of the
  // administrator that then go to the bundle's owner and group: no one else can change them
  // on the way, and a copy that fails (the staging may lie on another file system) leaves
  // the bundle untouched. The swap is two renames in one directory; when the second fails
  // the old bundle is moved back.
  constexpr const char* kReplaceBundle = R"sh(set -u
b=$1 new=$2 marker=$3
[ -d "$b" ] && [ ! -L "$b" ] && [ -f "$b/$marker" ] && [ ! -L "$b/$marker" ] || exit 1
owner=$(stat -c %u:%g -- "$b") || exit 1
parent=$(dirname -- "$b"; echo x) && parent=${parent%??} || exit 1
work=$(mktemp -d -- "$parent/.vesk-zarn-update-XXXXXX") || exit 1
if cp -R -P --preserve=mode,timestamps,links -- "$new" "$work/new" &&
   chown -R -h -- "$owner" "$work/new" && mv -T -- "$b" "$work/old"; then
  if mv -T -- "$work/new" "$b"; then rm -rf -- "$work"; exit 0; fi
  mv -T -- "$work/old" "$b" || exit 1
fi
rm -rf -- "$work"
exit 1
)sh";
  auto args = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{pkexec->string(), "/bin/sh", "-c", kReplaceBundle, "sh",
                               bundle.string(), new_dir.string(), std::string(kMarkerName)});
  // The prompt is started from the main thread (a loop that has ended drops it, which fails
  // the move); its outcome is waited for here, so the event loop goes on meanwhile.
  auto started = std::make_shared<std::promise<pid_t>>();
  auto pid_future = started->get_future();
  bool posted = app->run_on_main_thread([started, args] {
    std::vector<char*> argv;
    for (auto& a : *args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    started->set_value(
        posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1);
  });
  if (!posted) return support::err(io_error(std::string(kMoveFailed)));
  pid_t pid = -1;
  try {
    pid = pid_future.get();
  } catch (const std::future_error&) {
    pid = -1;  // the loop ended before the prompt could start
  }
  if (pid < 0) return support::err(io_error(std::string(kMoveFailed)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return support::err(io_error(std::string(kMoveFailed)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return support::err(io_error(std::string(kMoveFailed)));
  return {};
}

Result<void> install_package(std::span<const std::uint8_t> package, const fs::path& bundle,
                             const std::optional<AppHandle>& app) {
  TRY(check_bundle(bundle));
  auto scratch = TRY(ScratchDir::create_beside(bundle));
  const fs::path new_dir = scratch.path() / "new";
  const fs::path old_dir = scratch.path() / "old";
  if (::mkdir(new_dir.c_str(), 0777) != 0)
    return support::err(os_error(errno, "Failed to create a temporary directory"));
  TRY(extract_package(package, new_dir, current_umask()));
  // The manifest lists what the package holds; the marker goes in last.
  const std::string manifest = TRY(manifest_of(new_dir));
  TRY(write_bundle_file(new_dir, kManifestName, manifest, "bundle manifest"));
  TRY(write_bundle_file(new_dir, kMarkerName, kMarkerText, "bundle marker"));

  // The parent refused our own temporary directory, so it refuses the move as well (which
  // may also lie across file systems now): only administrator rights can replace it.
  if (!scratch.beside()) return move_as_administrator(bundle, new_dir, app);

  // The installed bundle is moved aside first so that the new one can take its name; if the
  // new one then cannot be moved in, the old one goes back.
  if (::rename(bundle.c_str(), old_dir.c_str()) != 0) {
    int errnum = errno;
    if (is_permission_error(errnum)) return move_as_administrator(bundle, new_dir, app);
    return support::err(os_error(errnum, "Failed to move the installed app aside"));
  }
  if (::rename(new_dir.c_str(), bundle.c_str()) != 0) {
    int errnum = errno;
    if (::rename(old_dir.c_str(), bundle.c_str()) != 0) {
      return support::err(os_error(errnum,
                                   "Failed to move the new app into place, and the installed app "
                                   "could not be put back"));
    }
    return support::err(os_error(errnum, kMoveFailed));
  }
  return {};
}

}  // namespace host::plugins::updater::detail
