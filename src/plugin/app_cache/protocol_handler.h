// The store of mounted web-app archives that the local HTTP server reads from: one open ZIP
// archive per app with the set of its entry names. Mounting happens at start-up; reading,
// one whole entry per request, happens under the store's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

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

// Thread-compatible: shared behind one lock (see SharedHandler); every call holds it.
class ProtocolHandler {
 public:
  // Mounts the archive `cache` names under its app name. Any earlier mount of that app is
  // dropped first, so a failure leaves the app not mounted. Only entry headers are read
  // here; entry data is checked when a request reads it. Fails with MountFailed.
  support::Result<void, error::Error> mount_cache(models::AppCache cache);

  // The whole (decompressed, CRC-checked) content of entry `path` of `app`; leading "/"
  // characters of `path` are ignored. A path that names no entry may still name, once its
  // percent-escapes are decoded, one whose name is stored as UTF-8 without the UTF-8 flag.
  // Fails with AppNotFound or ProtocolError.
  support::Result<std::string, error::Error> get_file(std::string_view app, std::string_view path);

  const std::unordered_map<std::string, MountedApp>& apps() const { return apps_; }

 private:
  std::unordered_map<std::string, MountedApp> apps_;
};

// The store as the version manager (mounting) and the local server (reading) share it.
using SharedHandler = std::shared_ptr<support::sync::Mutex<ProtocolHandler>>;

}  // namespace window_manager_plugin::app_cache::protocol_handler
