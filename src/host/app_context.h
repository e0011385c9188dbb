// The application context the host starts from: identity, plugin settings, embedded assets,
// the access check for page commands and the global page scripts. Built once before the
// host starts and never changed; read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace host {

// Page files the application carries (answered on the app-local scheme).
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The content of the asset under `key` ("/index.html"), or nothing.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
};

// Who is calling a page command.
struct CallOrigin {
  std::string command_key;    // "plugin:window-manager|add_tab"
  std::string window_label;   // the window that holds the calling web view
  std::string webview_label;  // the calling web view
  std::string page_url;       // the top frame's URL
};

// Scope values a grant attaches to commands, as entries of the plugin's own kind (the
// opener's are maps with a `url` pattern).
struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// What an admitted call may act on: the command scope named by the entries that admitted it,
// and its plugin's global scope. A command that acts only within a scope reads it through
// Invoke::scope().
struct CallScope {
  ScopeValues command;
  ScopeValues global;
};

// Decides whether a page may call a command. Consulted for every page command before any
// plugin sees it.
class AccessCheck {
 public:
  virtual ~AccessCheck() = default;
  virtual bool allows(const CallOrigin& origin) const = 0;
  // The scope of a call that allows() admits; a check without scopes gives empty lists.
  virtual CallScope scope(const CallOrigin& origin) const {
    (void)origin;
    return {};
  }
};

struct PackageInfo {
  std::string name;
  std::string version;  // semantic version text
};

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Context {
  std::string identifier;    // names the standard directories
  std::string product_name;  // the application's display name
  PackageInfo package_info;
  // Plugin name -> the JSON value its settings reader gets (absent: null).
  nlohmann::json plugin_settings = nlohmann::json::object();
  std::shared_ptr<const AssetProvider> assets;
  std::shared_ptr<const AccessCheck> access;  // required
  std::optional<Icon> default_window_icon;
  std::vector<std::string> global_scripts;
};

}  // namespace host
