// The store of mounted web-app archives that the local HTTP server reads from: one open ZIP
// archive per app with the set of its entry names. Mounting happens at start-up, under the
// store's lock taken exclusively; requests look files up and open them under the lock taken
// shared, so that they run in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "plugin/app_cache/error.h"
#include "plugin/app_cache/models.h"
#include "support/result.h"
#include "support/sync.h"
#include "support/zip.h"

namespace window_manager_plugin::app_cache::protocol_handler {

// One mounted app: its archive record, the open archive and the names of all its entries
// with their leading "/" characters removed (directory entries, ending in "/", included).
struct MountedApp {
  models::AppCache cache;
  support::zip::Archive archive;
  std::unordered_set<std::string> files;
};

// Entries up to this size are read whole when they are asked for, and checked before they
// are answered; larger ones are decoded as they are sent, so that what a request holds does
// not grow with the entry.
inline constexpr uint64_t kMaxWholeEntry = uint64_t{1} << 20;

// A file as get_file gives it: the whole content of an entry of up to kMaxWholeEntry bytes
// (decoded, its CRC-32 checked), or a reader that decodes a larger one piece by piece and
// checks its CRC-32 as it ends. The reader keeps what it reads from (the archive's mapping)
// and needs no lock.
using File = std::variant<std::string, support::zip::EntryReader>;

// `s` without the slashes it starts with: an entry name or a request path as the store keys
// them.
inline std::string_view without_leading_slashes(std::string_view s) {
  const std::size_t i = s.find_first_not_of('/');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// Thread-compatible: shared behind one lock (see SharedHandler); mount_cache needs it
// exclusively, get_file shared.
class ProtocolHandler {
 public:
  // Mounts the archive `cache` names under its app name. Any earlier mount of that app is
  // dropped first, so a failure leaves the app not mounted. Only entry headers are read
  // here; entry data is checked when a request reads it. Fails with MountFailed.
  support::Result<void, error::Error> mount_cache(models::AppCache cache);

  // Entry `path` of `app` (see File); leading "/" characters of `path` are ignored. A path
  // that names no entry may still name, once its percent-escapes are decoded, one whose name
  // is stored as UTF-8 without the UTF-8 flag. Fails with AppNotFound or ProtocolError.
  support::Result<File, error::Error> get_file(std::string_view app, std::string_view path) const;

  const std::unordered_map<std::string, MountedApp>& apps() const { return apps_; }

 private:
  std::unordered_map<std::string, MountedApp> apps_;
};

// The store as the version manager (mounting) and the local server (reading) share it.
using SharedHandler = std::shared_ptr<support::sync::SharedMutex<ProtocolHandler>>;

}  // namespace window_manager_plugin::app_cache::protocol_handler
