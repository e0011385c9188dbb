// The records of the web-app cache: the cache state file ("app-state.json"), the init
// configuration document and one archive of the archive cache, with their JSON and debug
// forms. Plain values: thread-compatible, copy them freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace window_manager_plugin::app_cache::models {

// Web-app name → version. A name occurs once; nothing relies on the order of entries.
using VersionMap = std::map<std::string, std::string>;

// The content of "app-state.json": the versions the last check named and the port the
// local server listened on when the file was written.
struct AppState {
  VersionMap versions;
  std::optional<std::uint16_t> http_port;

  // An object with "versions" (required) and "httpPort" (optional, null for none), other
  // keys ignored; or the array [versions, port]. Anything else fails as a whole.
  static support::Result<AppState, support::json::Error> from_str(std::string_view text);
  // Pretty JSON: "versions" first, then "httpPort" unless there is no port; no final line
  // break. Fails only when a text is not valid UTF-8.
  support::Result<std::string, support::json::Error> to_string_pretty() const;

  static const support::json::Record<AppState>& json_record();
  friend bool operator==(const AppState&, const AppState&) = default;
};

// The init configuration document: archive server base URLs (tried in order) and the
// version each web app should run.
struct VersionInfo {
  std::vector<std::string> asset_base_urls;
  VersionMap versions;

  // An object with "assetBaseUrls" and "versions" (both required, other keys ignored), or
  // the array [urls, versions].
  static support::Result<VersionInfo, support::json::Error> from_bytes(std::span<const char> body);
  // VersionInfo { asset_base_urls: ["https://a"], versions: {"app": "1.0"} }
  std::string debug() const;

  static const support::json::Record<VersionInfo>& json_record();
  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

// One archive of the archive cache: "<appCache>/<app>/<version>.zip".
struct AppCache {
  std::string app;
  std::string version;
  std::filesystem::path path;

  friend bool operator==(const AppCache&, const AppCache&) = default;
};

// A text in debug form: in double quotes, with '"', '\' and control characters escaped.
std::string debug_string(std::string_view text);

}  // namespace window_manager_plugin::app_cache::models
