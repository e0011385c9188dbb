// The configuration record: the application's configuration as the host reads it at start
// (identity, build input, bundle icons, app section, plugin settings). Made once by
// generate_context() from compiled-in constants and never changed; a plain value, read from
// any thread once built.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_zarn {

struct BuildSection {
  std::string frontend_dist;  // where the embedded page files were taken from
  std::optional<std::string> dev_url;
  std::optional<std::string> runner;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::vector<std::string> features;
  std::vector<std::string> additional_watch_folders;
  bool remove_unused_commands = false;
};

struct BundleSection {
  std::string targets;            // "all"
  std::vector<std::string> icon;  // bundle icon paths, in order
  std::optional<std::string> publisher;
  std::optional<std::string> homepage;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> license_file;
  std::optional<std::string> category;
  std::optional<std::string> short_description;
  std::optional<std::string> long_description;
  std::vector<std::string> file_associations;
  std::vector<std::string> resources;
  std::vector<std::string> external_bin;
};

struct AssetProtocol {
  bool enable = false;
  std::vector<std::string> scope;
};

struct SecuritySection {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocol asset_protocol;
  std::string pattern;                    // communication pattern, "brownfield"
  std::vector<std::string> capabilities;  // the capability reaches the host resolved instead
  std::optional<nlohmann::json> headers;
};

struct AppSection {
  // Windows the host would create at start; the window-manager plugin creates every window
  // at run time instead, so this stays empty.
  std::vector<nlohmann::json> windows;
  SecuritySection security;
  std::optional<std::string> tray_icon;
  bool macos_private_api = false;
  bool with_global_api = false;  // the host's page global and the global page scripts
  bool enable_gtk_app_id = false;
};

struct ConfigRecord {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> schema;
  std::optional<std::string> main_binary_name;
  BuildSection build;
  BundleSection bundle;
  AppSection app;
  // Host plugin name -> the JSON value handed to that plugin's settings reader.
  nlohmann::json plugin_settings = nlohmann::json::object();
};

// Deployment values a configuration record is made from (the build's defaults come from
// the CMake cache).
struct DeploymentValues {
  std::string init_config_url;   // http, path "/init.json"
  std::string release_endpoint;  // https, path "/releases/latest.json"
  std::string updater_pubkey;    // base64 of a minisign public key file
};

// This build's deployment values.
DeploymentValues deployment_values();

// The application's configuration record, with the plugin settings "window-manager" (the
// six keys its Config reads) and "updater" (endpoints, pubkey) made from `deployment`.
ConfigRecord make_config_record(const DeploymentValues& deployment);

}  // namespace vesk_zarn
