// Permission manifests: each host plugin's named permissions (each allowing or denying named
// commands, optionally with a scope) and its "default" permission set. The application
// carries one manifest per host plugin, keyed by manifest name ("window-manager",
// "core:window", ...). Constant once built; plain values, any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk_zarn {

struct Permission {
  std::string identifier;  // "allow-add-tab"
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<nlohmann::json>> allow_scope;
  std::optional<std::vector<nlohmann::json>> deny_scope;
  std::optional<std::vector<std::string>> platforms;  // absent: every platform
  std::optional<std::uint32_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // identifiers within the same manifest, in order
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier, ascending
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

// "allow-" or "deny-" and `command` with each "_" written as "-".
std::string permission_identifier(bool allow, std::string_view command);

// The manifest of the application's own plugin "window-manager": an allow and a deny
// permission for each of its twelve commands and a default set of nine of the allows.
PermissionManifest window_manager_manifest();

// All 17 manifests: the host's core ones, those of the host plugins the application runs,
// and "window-manager".
PermissionManifests permission_manifests();

}  // namespace vesk_zarn
