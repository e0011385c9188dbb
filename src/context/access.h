// Page-command access: the application's capability (which pages, in which windows, may call
// which commands), its resolution against the permission manifests into the resolved access
// table, and the access authority the host consults for every page command.
// All of it is built once with the context and read-only afterwards: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/label_pattern.h"
#include "context/permissions.h"
#include "host/app_context.h"
#include "support/result.h"
#include "support/urlpattern.h"

namespace vesk_zarn {

// The grant behind the table: permission references ("core:default",
// "window-manager:default", "core:window:allow-close") given to the application's own pages
// (when `local`) and to remote pages matching one of `remote_urls`, in windows matching
// `windows` or web views matching `webviews`.
struct Capability {
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

// The application's one capability; `remote_urls` are this build's remote origin patterns.
Capability app_capability(std::vector<std::string> remote_urls);

// One way a command may be called: from the local pages (no remote pattern) or from remote
// pages whose whole URL matches `remote`, in a window or web view whose label matches.
struct AccessEntry {
  std::shared_ptr<const support::urlpattern::UrlPattern> remote;  // null: the local context
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

using ScopeLists = host::ScopeValues;

struct ResolvedAccessTable {
  // Command key -> its entries, in grant order; keys in ascending byte order.
  std::map<std::string, std::vector<AccessEntry>> allowed_commands;
  std::map<std::string, std::vector<AccessEntry>> denied_commands;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;  // by plugin name
  bool app_command_check = false;  // whether commands without "plugin:" are held to the table
};

// Why a capability could not be resolved: a pattern that does not parse or a permission
// reference that names nothing. `debug` is the cause in its debug form.
struct ResolveError {
  std::string debug;
  friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// Resolves `capability` against `manifests`: every permission reached (through sets, in set
// order) that allows commands appends one group of entries (the local context first, then
// one per remote pattern) to each of its command keys; one that allows no command but
// carries a scope adds it to its plugin's global scope.
support::Result<ResolvedAccessTable, ResolveError> resolve(const Capability& capability,
                                                           const PermissionManifests& manifests);

// A remote origin pattern as the table holds it: the URL pattern of `text`, with an empty
// or "/" path widened to any path and an empty query or fragment to any.
support::Result<support::urlpattern::UrlPattern, support::urlpattern::PatternError>
parse_remote_pattern(std::string_view text);

// The host's access check over a resolved table. Pages served on the app-local scheme are
// local; every other page is remote.
class AccessAuthority final : public host::AccessCheck {
 public:
  AccessAuthority(PermissionManifests manifests, ResolvedAccessTable table)
      : manifests_(std::move(manifests)), table_(std::move(table)) {}

  bool allows(const host::CallOrigin& origin) const override;
  // The command scopes named by the entries that admit `origin`, in the table's order, and
  // the global scope of the command's plugin.
  host::CallScope scope(const host::CallOrigin& origin) const override;

  // The allow and deny scope values of `plugin` ("opener"); empty lists for a plugin with
  // no global scope.
  const ScopeLists& global_scope(std::string_view plugin) const;

  const PermissionManifests& manifests() const { return manifests_; }
  const ResolvedAccessTable& table() const { return table_; }

 private:
  PermissionManifests manifests_;
  ResolvedAccessTable table_;
};

}  // namespace vesk_zarn
