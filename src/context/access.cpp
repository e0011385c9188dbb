/*
 * Turns the application's capability into a resolved access table and answers the host's access
 * checks from it. resolve parses the label patterns and remote URL patterns into one group of
 * entries. A Resolver then follows each permission reference through its sets and appends that
 * group under every command key the permission allows, or merges the permission's scopes into its
 * plugin's global scope. AccessAuthority sorts each calling page into local, remote or unknown,
 * checks its command key against denied and then allowed entries, and gathers the command scopes
 * of admitting entries.
 */
#include "context/access.h"

#include <algorithm>

#include "support/url.h"

namespace vesk_zarn {
namespace {

namespace urlpattern = support::urlpattern;

// The scheme on which the host serves the application's own pages.
constexpr std::string_view kLocalScheme = "app";
// Command keys of plugin commands read "plugin:<plugin>|<command>"; other keys are application
// commands.
constexpr std::string_view kPluginPrefix = "plugin:";

// Quotes the reason after the type name and escapes only double quotes and backslashes, so a
// reason a"b yields UnknownPermission("a\"b").
std::string quoted_debug(std::string_view type, std::string_view reason) {
  std::string out(type);
  out += "(\"";
  for (char c : reason) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

// The plugin part of a command key for a manifest: core manifests drop "core:".
std::string plugin_of_manifest(std::string_view manifest) {
  // Examples: "core:window" gives "window", and "window-manager" stays as is. "core" also stays
  // "core", because it lacks the colon.
  constexpr std::string_view kCore = "core:";
  if (manifest.starts_with(kCore)) manifest.remove_prefix(kCore.size());
  return std::string(manifest);
}

// Holds references to resolve's manifests, group and table, so it must not outlive resolve; every
// call appends to the same table.
struct Resolver {
  const PermissionManifests& manifests;
  const std::vector<AccessEntry>& group;
  ResolvedAccessTable& table;

  support::Result<void, ResolveError> reference(std::string_view ref, int depth) {
    // More than 16 nested set references fail, so a set that reaches itself ends in an error
    // instead of endless recursion.
    if (depth > 16)
      return support::err(ResolveError{quoted_debug("UnknownPermission", "nesting too deep")});
    // The last colon splits manifest from id. "core:window:allow-close" gives manifest
    // "core:window" and id "allow-close"; "core:default" gives "core" and "default".
    const auto colon = ref.rfind(':');
    if (colon == std::string_view::npos)
      return support::err(ResolveError{quoted_debug("UnknownPermission", ref)});
    const std::string manifest_name(ref.substr(0, colon));
    const std::string id(ref.substr(colon + 1));
    auto manifest = manifests.find(manifest_name);
    if (manifest == manifests.end())
      return support::err(ResolveError{quoted_debug("UnknownManifest", manifest_name)});
    const PermissionManifest& m = manifest->second;

    const PermissionSet* set = nullptr;
    // The id "default" takes the manifest's default set when it has one. Otherwise the id is
    // looked up among the named sets and then among the permissions.
    if (id == "default" && m.default_set) set = &*m.default_set;
    if (auto s = m.permission_sets.find(id); !set && s != m.permission_sets.end()) set = &s->second;
    if (set) {
      for (const std::string& member : set->permissions) {
        // Members name permissions of the same manifest, or other manifests' sets.
        const bool qualified = member.find(':') != std::string::npos;
        // An unqualified member "allow-close" in manifest "core:window" becomes
        // "core:window:allow-close". The first failing member aborts the whole set.
        TRY(reference(qualified ? member : manifest_name + ":" + member, depth + 1));
      }
      return {};
    }
    auto p = m.permissions.find(id);
    if (p == m.permissions.end())
      return support::err(ResolveError{quoted_debug("UnknownPermission", ref)});
    permission(plugin_of_manifest(manifest_name), p->second);
    return {};
  }

  void permission(const std::string& plugin, const Permission& p) {
    // A permission without allowed commands contributes only its allow and deny scope values,
    // appended to its plugin's global lists; with neither, it adds nothing.
    if (p.allow_commands.empty()) {
      if (!p.allow_scope && !p.deny_scope) return;
      ScopeLists& scope = table.global_scopes[plugin];
      if (p.allow_scope)
        scope.allow.insert(scope.allow.end(), p.allow_scope->begin(), p.allow_scope->end());
      if (p.deny_scope)
        scope.deny.insert(scope.deny.end(), p.deny_scope->begin(), p.deny_scope->end());
      return;
    }
    for (const std::string& command : p.allow_commands) {
      // Plugin "window" and command "close" give key "plugin:window|close". A key reached by
      // several references gets one more copy of the group each time.
      auto& entries = table.allowed_commands[std::string(kPluginPrefix) + plugin + "|" + command];
      entries.insert(entries.end(), group.begin(), group.end());
    }
  }
};

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const LabelPattern& p) { return p.matches(label); });
}

// Whether `entry` admits a call from a page that is local or at `remote_url`.
bool selects(const AccessEntry& entry, const host::CallOrigin& origin,
             const support::url::Url* remote_url) {
  // A local entry (null remote) admits only local callers and a remote entry only remote ones; the
  // negations compare exactly that.
  if (!entry.remote != !remote_url) return false;
  if (entry.remote && !entry.remote->test(*remote_url)) return false;
  // A matching web view label or a matching window label is enough.
  if (any_matches(entry.webviews, origin.webview_label)) return true;
  return any_matches(entry.windows, origin.window_label);
}

bool any_selects(const std::vector<AccessEntry>& entries, const host::CallOrigin& origin,
                 const support::url::Url* remote_url) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const AccessEntry& e) { return selects(e, origin, remote_url); });
}

}  // namespace

Capability app_capability(std::vector<std::string> remote_urls) {
  Capability c;
  c.local = true;
  c.remote_urls = std::move(remote_urls);
  c.windows = {"*", "main"};
  c.permissions = {
      "core:default",
      "window-manager:default",
      "core:event:allow-emit",
      "core:event:allow-listen",
      "core:webview:allow-get-all-webviews",
      "core:webview:allow-create-webview",
      "core:webview:allow-create-webview-window",
      "core:webview:allow-set-webview-size",
      "core:webview:allow-webview-close",
      "core:webview:allow-webview-hide",
      "core:webview:allow-webview-show",
      "core:window:default",
      "core:window:allow-internal-toggle-maximize",
      "core:window:allow-close",
      "core:window:allow-maximize",
      "core:window:allow-minimize",
      "core:window:allow-set-fullscreen",
      "core:window:allow-start-dragging",
      "core:window:allow-toggle-maximize",
      "clipboard-manager:allow-read-text",
      "clipboard-manager:allow-write-text",
      "opener:default",
      "os:default",
      "process:default",
  };
  return c;
}

support::Result<urlpattern::UrlPattern, urlpattern::PatternError> parse_remote_pattern(
    std::string_view text) {
  auto parsed = TRY(urlpattern::UrlPattern::create(text));
  urlpattern::Init init;
  init.protocol = parsed.protocol();
  init.username = parsed.username();
  init.password = parsed.password();
  init.hostname = parsed.hostname();
  init.port = parsed.port();
  init.pathname = parsed.pathname().empty() || parsed.pathname() == "/" ? "*" : parsed.pathname();
  init.search = parsed.search().empty() ? "*" : parsed.search();
  init.hash = parsed.hash().empty() ? "*" : parsed.hash();
  return urlpattern::UrlPattern::create(init);
}

support::Result<ResolvedAccessTable, ResolveError> resolve(const Capability& capability,
                                                           const PermissionManifests& manifests) {
  // The group every granted command receives: one entry per context, the local one first.
  std::vector<LabelPattern> windows, webviews;
  // Label patterns are parsed once and shared by every entry of the group. The first one that
  // fails to parse ends resolution with its debug text.
  for (const auto& text : capability.windows) {
    auto p = LabelPattern::parse(text);
    if (!p) return support::err(ResolveError{p.error().debug()});
    windows.push_back(std::move(*p));
  }
  for (const auto& text : capability.webviews) {
    auto p = LabelPattern::parse(text);
    if (!p) return support::err(ResolveError{p.error().debug()});
    webviews.push_back(std::move(*p));
  }
  std::vector<AccessEntry> group;
  // The local entry comes first, so position 0 of each group is local and the remote patterns
  // follow in capability order.
  if (capability.local) group.push_back({nullptr, windows, webviews, std::nullopt});
  for (const auto& text : capability.remote_urls) {
    auto p = parse_remote_pattern(text);
    if (!p) return support::err(ResolveError{quoted_debug("PatternError", p.error().reason)});
    group.push_back({std::make_shared<const urlpattern::UrlPattern>(std::move(*p)), windows,
                     webviews, std::nullopt});
  }

  ResolvedAccessTable table;
  Resolver resolver{manifests, group, table};
  // The first failing reference returns its error, and the partly filled table is dropped.
  for (const auto& ref : capability.permissions) TRY(resolver.reference(ref, 0));
  return table;
}

namespace {

// The calling page as the table tells contexts apart: local (served on the app-local
// scheme), remote at `url`, or neither (a page URL that does not parse matches nothing).
struct Caller {
  bool local = false;
  std::optional<support::url::Url> url;
  const support::url::Url* remote() const { return local || !url ? nullptr : &*url; }
  bool known() const { return local || url; }
};

Caller caller_of(const host::CallOrigin& origin) {
  Caller caller;
  if (auto parsed = support::url::Url::parse(origin.page_url)) caller.url = std::move(*parsed);
  // Only the scheme decides locality: any URL on the app scheme counts as local, whatever its
  // host.
  caller.local = caller.url && caller.url->scheme() == kLocalScheme;
  return caller;
}

// "plugin:<name>|<command>" -> <name>; empty for other keys.
std::string_view plugin_of_key(std::string_view key) {
  // "plugin:opener|open_url" gives "opener" and "app_version" gives empty. Without a "|", the rest
  // of the key is returned.
  if (!key.starts_with(kPluginPrefix)) return {};
  key.remove_prefix(kPluginPrefix.size());
  return key.substr(0, key.find('|'));
}

}  // namespace

bool AccessAuthority::allows(const host::CallOrigin& origin) const {
  const std::string& key = origin.command_key;
  if (!key.starts_with(kPluginPrefix) && !table_.app_command_check) return true;

  const Caller caller = caller_of(origin);
  // A page URL that does not parse matches no entry, so it is refused before any lookup.
  if (!caller.known()) return false;

  // Denials are checked first, so a matching deny entry wins over any allow entry.
  if (auto denied = table_.denied_commands.find(key); denied != table_.denied_commands.end())
    if (any_selects(denied->second, origin, caller.remote())) return false;
  auto allowed = table_.allowed_commands.find(key);
  if (allowed == table_.allowed_commands.end()) return false;
  return any_selects(allowed->second, origin, caller.remote());
}

host::CallScope AccessAuthority::scope(const host::CallOrigin& origin) const {
  host::CallScope scope;
  // The plugin's global scope is set for every call, even when the caller is unknown or the
  // command is not granted.
  scope.global = global_scope(plugin_of_key(origin.command_key));
  const Caller caller = caller_of(origin);
  auto allowed = table_.allowed_commands.find(origin.command_key);
  if (!caller.known() || allowed == table_.allowed_commands.end()) return scope;
  for (const AccessEntry& entry : allowed->second) {
    // Entries without a scope id, and entries that do not admit this caller, add nothing. A scope
    // id absent from the table is skipped too.
    if (!entry.scope_id || !selects(entry, origin, caller.remote())) continue;
    auto named = table_.command_scopes.find(*entry.scope_id);
    if (named == table_.command_scopes.end()) continue;
    auto& [allow, deny] = named->second;
    scope.command.allow.insert(scope.command.allow.end(), allow.begin(), allow.end());
    scope.command.deny.insert(scope.command.deny.end(), deny.begin(), deny.end());
  }
  return scope;
}

const ScopeLists& AccessAuthority::global_scope(std::string_view plugin) const {
  static const ScopeLists kNone;
  auto it = table_.global_scopes.find(std::string(plugin));
  return it == table_.global_scopes.end() ? kNone : it->second;
}

}  // namespace vesk_zarn
