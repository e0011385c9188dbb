/*
 * Mounts web-app ZIP archives and serves their entries. mount_cache drops any earlier mount of the
 * app and opens the archive file. It then reads every entry header and keeps the entry names,
 * without leading slashes, in a set next to the open archive. get_file finds the app, then the
 * entry. The entry is found by its stripped name, or failing that by the percent-decoded path
 * matched against raw UTF-8 names. Entries of up to kMaxWholeEntry bytes are returned whole and
 * larger ones as a streaming reader.
 */
#include "plugin/app_cache/protocol_handler.h"

#include <fcntl.h>

#include <cerrno>

#include "support/fs.h"
#include "support/url.h"

namespace window_manager_plugin::app_cache::protocol_handler {

support::Result<void, error::Error> ProtocolHandler::mount_cache(models::AppCache cache) {
  // Erasing before anything can fail means every early return below leaves the app unmounted, not
  // still on its old version.
  apps_.erase(cache.app);

  // O_CLOEXEC keeps the descriptor out of any child process started by exec.
  int fd = ::open(cache.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is read straight after the failed open, before another call can overwrite it.
    return support::err(error::Error::mount_failed("Failed to open archive: " +
                                                   support::fs::IoError::from_errno(errno).text()));
  }
  auto archive = support::zip::Archive::open(fd);
  if (!archive) {
    return support::err(
        error::Error::mount_failed("Failed to read zip archive: " + archive.error().text));
  }
  std::unordered_set<std::string> files;
  files.reserve(archive->size());
  for (size_t i = 0; i < archive->size(); ++i) {
    // Opening each entry checks its header. One encrypted entry, or one with an unsupported
    // method, fails the whole mount (see the tests).
    auto entry = archive->open_entry(i);
    if (!entry) {
      return support::err(
          error::Error::mount_failed("Failed to read archive index: " + entry.error().text));
    }
    // The set holds the stripped name. For an entry stored as "/abs.js" the set has "abs.js", but
    // archive.find("abs.js") finds nothing, and get_file answers "File not found in archive".
    files.emplace(without_leading_slashes(entry->info().name));
  }
  // The key is copied out first because cache is moved into the MountedApp in the same call. The
  // order in which emplace's arguments are evaluated is unspecified.
  std::string app = cache.app;
  apps_.emplace(std::move(app),
                MountedApp{std::move(cache), std::move(*archive), std::move(files)});
  return {};
}

support::Result<File, error::Error> ProtocolHandler::get_file(std::string_view app,
                                                              std::string_view path) const {
  // The map's key is std::string, so a temporary string is built for the lookup.
  auto it = apps_.find(std::string(app));
  if (it == apps_.end()) return support::err(error::Error::app_not_found(std::string(app)));
  const MountedApp& mounted = it->second;
  std::string name(without_leading_slashes(path));
  std::optional<size_t> index;
  if (mounted.files.contains(name)) {
    index = mounted.archive.find(name);
  } else {
    // A browser asks for a name beyond ASCII percent-encoded. Names stored as UTF-8 without
    // the flag that says so (as zip writes them on Linux) read as code page 437, which no
    // request spells: such an entry is found by the decoded path matching its bytes.
    index = mounted.archive.find_raw_utf8(support::url::percent_decode(name));
    // A miss here says "File not found". A name in the set that the archive cannot give says "File
    // not found in archive".
    if (!index) {
      return support::err(error::Error::protocol_error("File not found: " + std::string(path)));
    }
  }
  auto not_in_archive = [&] {
    return support::err(
        error::Error::protocol_error("File not found in archive: " + std::string(path)));
  };
  // index is empty when the set has the name but archive.find does not, as with stored leading
  // slashes.
  if (!index) return not_in_archive();
  auto entry = mounted.archive.open_entry(*index);
  if (!entry) return not_in_archive();
  auto failed = [](const support::zip::Error& e) {
    return error::Error::protocol_error("Failed to read file: " + e.text);
  };
  // The comparison is strict, so an entry of exactly kMaxWholeEntry (1 MiB) bytes is read whole,
  // and one of 1 MiB + 1 bytes comes as a reader.
  if (entry->info().uncompressed_size > kMaxWholeEntry) {
    auto reader = entry->reader();
    if (!reader) return support::err(failed(reader.error()));
    return File(std::move(*reader));
  }
  // read_all decodes the whole entry and checks its CRC-32 before anything is answered.
  auto data = entry->read_all();
  if (!data) return support::err(failed(data.error()));
  return File(std::move(*data));
}

}  // namespace window_manager_plugin::app_cache::protocol_handler
