/*
 * Builds the permission manifests as plain values. command_manifest turns a list of command names
 * into one allow and one deny permission per command, plus a "default" set naming the given
 * identifiers in order. permission_manifests gathers one such manifest per plugin name into a map
 * sorted by name. "core" has no permissions of its own; its default set names the default sets of
 * the "core:*" manifests. "opener" adds a permission that grants only a URL scope. Default-set
 * entries are plain strings, so they match a generated permission only when spelled as
 * permission_identifier spells it.
 */
#include "context/permissions.h"

#include <initializer_list>
#include <string_view>

namespace vesk_zarn {
namespace {

using Names = std::initializer_list<std::string_view>;

// A manifest whose permissions are an allow and a deny for each command, with a default set
// naming `defaults` in order.
PermissionManifest command_manifest(Names commands, Names defaults) {
  // Only `permissions` and `default_set` are filled here; `permission_sets` stays empty and
  // `global_scope_schema` stays unset for every manifest built by this helper.
  PermissionManifest m;
  // All allow permissions are built before all deny ones, but the map orders them by identifier
  // anyway. For example, commands {"log"} yields "allow-log" and "deny-log".
  for (bool allow : {true, false}) {
    for (std::string_view command : commands) {
      Permission p;
      // The identifier is hyphenated, for example (true, "open_url") gives "allow-open-url".
      p.identifier = permission_identifier(allow, command);
      (allow ? p.allow_commands : p.deny_commands).emplace_back(command);
      // emplace does not overwrite, so a command listed twice keeps the permission built first.
      m.permissions.emplace(p.identifier, std::move(p));
    }
  }
  // The default set is present even when `defaults` is empty, so no manifest built here has a
  // nullopt default_set. Its description is empty.
  PermissionSet set{"default", "", {}};
  // The names are copied in the given order and are not checked against the permissions built
  // above. Opener's default set names "allow-default-urls", which exists only because
  // opener_manifest adds it afterwards.
  for (std::string_view member : defaults) set.permissions.emplace_back(member);
  m.default_set = std::move(set);
  return m;
}

// Holds a default set and nothing else. Each entry is another manifest's name from
// permission_manifests followed by ":default", such as "core:window:default".
PermissionManifest core_manifest() {
  PermissionManifest m;
  m.default_set =
      PermissionSet{"default",
                    "",
                    {"core:app:default", "core:event:default", "core:image:default",
                     "core:menu:default", "core:path:default", "core:resources:default",
                     "core:tray:default", "core:webview:default", "core:window:default"}};
  return m;
}

// The three commands give six generated permissions, and a seventh is added by hand below.
PermissionManifest opener_manifest() {
  PermissionManifest m =
      command_manifest({"open_path", "open_url", "reveal_item_in_dir"},
                       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // Grants no command; its scope becomes the plugin's global scope when granted.
  Permission urls;
  // This identifier is written out rather than derived with permission_identifier, because no
  // command stands behind it. The default set above lists it.
  urls.identifier = "allow-default-urls";
  // Four scope entries, each a JSON object with a single "url" pattern. allow_commands and
  // deny_commands stay empty.
  urls.allow_scope = std::vector<nlohmann::json>{
      {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
  // Its key cannot collide with the six generated identifiers, which all end in a command name
  // ("allow-open-path" and so on).
  m.permissions.emplace(urls.identifier, std::move(urls));
  return m;
}

}  // namespace

// Copies `command` one character at a time, replacing only '_' with '-'. For example, (false,
// "remove_at") gives "deny-remove-at". Case and other characters are kept, and an empty command
// yields just the prefix.
std::string permission_identifier(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// Twelve commands give 24 permissions. The default set holds nine allows: those for close_window,
// get_window_state and save_state are left out, and no deny appears.
PermissionManifest window_manager_manifest() {
  return command_manifest({"add_tab", "close_tab", "close_window", "create_window", "emit_to",
                           "get_window_state", "navigate", "save_state", "subscribe_to_tab_events",
                           "switch_tab", "update_tab_title", "update_url"},
                          {"allow-create-window", "allow-close-tab", "allow-add-tab",
                           "allow-update-url", "allow-subscribe-to-tab-events", "allow-switch-tab",
                           "allow-update-tab-title", "allow-emit-to", "allow-navigate"});
}

// Builds all seventeen manifests anew on each call. Iterating the returned map goes by name, not
// in the order of the emplace calls below.
PermissionManifests permission_manifests() {
  PermissionManifests all;
  // The defaults are empty, so this manifest's default set lists nothing, while its twelve
  // permissions still exist.
  all.emplace("clipboard-manager", command_manifest({"clear", "read_image", "read_text",
                                                     "write_html", "write_image", "write_text"},
                                                    {}));
  // The order of emplacing does not matter for the lookup of "core" against the "core:*" entries,
  // since the map sorts by key.
  all.emplace("core", core_manifest());
  // Fourteen commands give 28 permissions. The default set holds seven allows, and the commands
  // that change the application, such as app_hide and set_app_theme, are not among them.
  all.emplace(
      "core:app",
      command_manifest({"app_hide", "app_show", "bundle_type", "default_window_icon",
                        "fetch_data_store_identifiers", "host_version", "identifier", "name",
                        "register_listener", "remove_data_store", "remove_listener",
                        "set_app_theme", "set_dock_visibility", "version"},
                       {"allow-version", "allow-name", "allow-host-version", "allow-identifier",
                        "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}));
  all.emplace("core:event",
              command_manifest({"emit", "emit_to", "listen", "unlisten"},
                               {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  all.emplace("core:image", command_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                             {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"}));
  all.emplace("core:menu", command_manifest({"append",
                                             "create_default",
                                             "get",
                                             "insert",
                                             "is_checked",
                                             "is_enabled",
                                             "items",
                                             "new",
                                             "popup",
                                             "prepend",
                                             "remove",
                                             "remove_at",
                                             "set_accelerator",
                                             "set_as_app_menu",
                                             "set_as_help_menu_for_nsapp",
                                             "set_as_window_menu",
                                             "set_as_windows_menu_for_nsapp",
                                             "set_checked",
                                             "set_enabled",
                                             "set_icon",
                                             "set_text",
                                             "text"},
                                            {"allow-new",
                                             "allow-append",
                                             "allow-prepend",
                                             "allow-insert",
                                             "allow-remove",
                                             "allow-remove-at",
                                             "allow-items",
                                             "allow-get",
                                             "allow-popup",
                                             "allow-create-default",
                                             "allow-set-as-app-menu",
                                             "allow-set-as-window-menu",
                                             "allow-text",
                                             "allow-set-text",
                                             "allow-is-enabled",
                                             "allow-set-enabled",
                                             "allow-set-accelerator",
                                             "allow-set-as-windows-menu-for-nsapp",
                                             "allow-set-as-help-menu-for-nsapp",
                                             "allow-is-checked",
                                             "allow-set-checked",
                                             "allow-set-icon"}));
  all.emplace(
      "core:path",
      command_manifest({"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                        "resolve", "resolve_directory"},
                       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}));
  // A single command gives exactly "allow-close" and "deny-close", and the default set holds the
  // allow.
  all.emplace("core:resources", command_manifest({"close"}, {"allow-close"}));
  all.emplace(
      "core:tray",
      command_manifest(
          {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
           "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
           "set_visible"},
          {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
           "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
           "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}));
  // Only four of the eighteen allows are in the default set, for example allow-webview-size.
  // create_webview and the set_webview_* commands are not among them.
  all.emplace("core:webview",
              command_manifest(
                  {"clear_all_browsing_data", "create_webview", "create_webview_window",
                   "get_all_webviews", "internal_toggle_devtools", "print", "reparent",
                   "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
                   "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
                   "webview_hide", "webview_position", "webview_show", "webview_size"},
                  {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                   "allow-internal-toggle-devtools"}));
  // The default set holds only the query commands (is_*, sizes, positions, monitors, title, theme
  // and similar) plus internal_toggle_maximize. None of the set_*, show, hide, close or create
  // commands are in it.
  all.emplace("core:window",
              command_manifest({"available_monitors",
                                "center",
                                "close",
                                "create",
                                "current_monitor",
                                "cursor_position",
                                "destroy",
                                "get_all_windows",
                                "hide",
                                "inner_position",
                                "inner_size",
                                "internal_toggle_maximize",
                                "is_always_on_top",
                                "is_closable",
                                "is_decorated",
                                "is_enabled",
                                "is_focused",
                                "is_fullscreen",
                                "is_maximizable",
                                "is_maximized",
                                "is_minimizable",
                                "is_minimized",
                                "is_resizable",
                                "is_visible",
                                "maximize",
                                "minimize",
                                "monitor_from_point",
                                "outer_position",
                                "outer_size",
                                "primary_monitor",
                                "request_user_attention",
                                "scale_factor",
                                "set_always_on_bottom",
                                "set_always_on_top",
                                "set_background_color",
                                "set_badge_count",
                                "set_badge_label",
                                "set_closable",
                                "set_content_protected",
                                "set_cursor_grab",
                                "set_cursor_icon",
                                "set_cursor_position",
                                "set_cursor_visible",
                                "set_decorations",
                                "set_effects",
                                "set_enabled",
                                "set_focus",
                                "set_focusable",
                                "set_fullscreen",
                                "set_icon",
                                "set_ignore_cursor_events",
                                "set_max_size",
                                "set_maximizable",
                                "set_min_size",
                                "set_minimizable",
                                "set_overlay_icon",
                                "set_position",
                                "set_progress_bar",
                                "set_resizable",
                                "set_shadow",
                                "set_simple_fullscreen",
                                "set_size",
                                "set_size_constraints",
                                "set_skip_taskbar",
                                "set_theme",
                                "set_title",
                                "set_title_bar_style",
                                "set_visible_on_all_workspaces",
                                "show",
                                "start_dragging",
                                "start_resize_dragging",
                                "theme",
                                "title",
                                "toggle_maximize",
                                "unmaximize",
                                "unminimize"},
                               {"allow-get-all-windows",    "allow-scale-factor",
                                "allow-inner-position",     "allow-outer-position",
                                "allow-inner-size",         "allow-outer-size",
                                "allow-is-fullscreen",      "allow-is-minimized",
                                "allow-is-maximized",       "allow-is-focused",
                                "allow-is-decorated",       "allow-is-resizable",
                                "allow-is-maximizable",     "allow-is-minimizable",
                                "allow-is-closable",        "allow-is-visible",
                                "allow-is-enabled",         "allow-title",
                                "allow-current-monitor",    "allow-primary-monitor",
                                "allow-monitor-from-point", "allow-available-monitors",
                                "allow-cursor-position",    "allow-theme",
                                "allow-is-always-on-top",   "allow-internal-toggle-maximize"}));
  all.emplace("log", command_manifest({"log"}, {"allow-log"}));
  all.emplace("opener", opener_manifest());
  // hostname gets a permission pair but is the one command whose allow is missing from the default
  // set.
  all.emplace("os",
              command_manifest({"arch", "exe_extension", "family", "hostname", "locale", "os_type",
                                "platform", "version"},
                               {"allow-arch", "allow-exe-extension", "allow-family", "allow-locale",
                                "allow-os-type", "allow-platform", "allow-version"}));
  all.emplace("process", command_manifest({"exit", "restart"}, {"allow-exit", "allow-restart"}));
  // All four allows are in the default set.
  all.emplace("updater", command_manifest({"check", "download", "download_and_install", "install"},
                                          {"allow-check", "allow-download", "allow-install",
                                           "allow-download-and-install"}));
  // Uses the public function, so this entry and a direct call to window_manager_manifest give
  // equal manifests.
  all.emplace("window-manager", window_manager_manifest());
  // emplace ignores a repeated key, so each of the seventeen names must be distinct for its
  // manifest to land in the map, as they are here.
  return all;
}

}  // namespace vesk_zarn
