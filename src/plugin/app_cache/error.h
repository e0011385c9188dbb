// PROVISIONAL stand-in until the cache's error lands from its own branch.
#pragma once

#include <ostream>
#include <string>
#include <variant>

#include "support/fs.h"
#include "support/http_client.h"
#include "support/json.h"

namespace window_manager_plugin::app_cache::error {

class Error {
 public:
  enum class Kind { Io, Http, Json, VersionNotFound, AppNotFound, DownloadFailed, MountFailed, ProtocolError };
  Error(support::fs::IoError e) : kind_(Kind::Io), text_(e.text()) {}
  Error(support::http::Error e) : kind_(Kind::Http), text_(e.text()) {}
  Error(support::json::Error e) : kind_(Kind::Json), text_(e.text()) {}
  static Error version_not_found(std::string t) { return Error(Kind::VersionNotFound, "Version not found: " + t); }
  static Error download_failed(std::string t) { return Error(Kind::DownloadFailed, "Failed to download: " + t); }
  Kind kind() const { return kind_; }
  std::string text() const { return text_; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace window_manager_plugin::app_cache::error
