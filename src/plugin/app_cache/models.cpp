/*
 * Maps the cache records to and from JSON and writes their debug text. Each json_record builds one
 * static table that ties a JSON key to each member. from_str, from_bytes and to_string_pretty pass
 * the work to support::json's templated functions for the type. debug() builds its text by hand,
 * quoting every string with debug_string.
 */
#include "plugin/app_cache/models.h"
#include "support/debug_form.h"

#include <cstdio>

namespace window_manager_plugin::app_cache::models {

namespace json = support::json;

const json::Record<AppState>& AppState::json_record() {
  // A function-local static is built once, on first call, and C++ makes that first build
  // thread-safe; every later call returns the same table.
  static const auto record = json::Record<AppState>("AppState")
                                 .field("versions", &AppState::versions)
                                 .field("httpPort", &AppState::http_port);
  return record;
}

support::Result<AppState, json::Error> AppState::from_str(std::string_view text) {
  return json::from_str<AppState>(text);
}

support::Result<std::string, json::Error> AppState::to_string_pretty() const {
  return json::to_string_pretty(*this);
}

const json::Record<VersionInfo>& VersionInfo::json_record() {
  static const auto record = json::Record<VersionInfo>("VersionInfo")
                                 .field("assetBaseUrls", &VersionInfo::asset_base_urls)
                                 .field("versions", &VersionInfo::versions);
  return record;
}

support::Result<VersionInfo, json::Error> VersionInfo::from_bytes(std::span<const char> body) {
  return json::from_bytes<VersionInfo>(body);
}

std::string VersionInfo::debug() const {
  std::string out = "VersionInfo { asset_base_urls: [";
  // Each URL after the first is preceded by ", ", so an empty list prints as "[]".
  for (size_t i = 0; i < asset_base_urls.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(asset_base_urls[i]);
  }
  out += "], versions: {";
  bool first = true;
  // VersionMap is a std::map, so entries print in key order: {"x": "1", "shell": "2.0"} prints as
  // {"shell": "2.0", "x": "1"}.
  for (const auto& [app, version] : versions) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(app) + ": " + debug_string(version);
  }
  out += "} }";
  return out;
}

// support::debug_quote does all the quoting and escaping.
std::string debug_string(std::string_view text) { return support::debug_quote(text); }

}  // namespace window_manager_plugin::app_cache::models
