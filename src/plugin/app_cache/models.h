// PROVISIONAL stand-in until the records of the cache land from their own branch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace window_manager_plugin::app_cache {

using Versions = std::map<std::string, std::string>;

struct VersionInfo {
  std::vector<std::string> asset_base_urls;
  Versions versions;
};

struct AppState {
  Versions versions;
  std::optional<std::uint16_t> http_port;
};

struct AppCache {
  std::string app;
  std::string version;
  std::filesystem::path path;
  friend bool operator==(const AppCache&, const AppCache&) = default;
};

}  // namespace window_manager_plugin::app_cache
