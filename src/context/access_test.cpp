/*
 * Tests the access layer against the application's generated context and against small hand-built
 * tables. It checks the permission manifests' names, counts and shapes, and the resolved table's
 * keys and entry groups. It also covers the opener's global scope, a failing resolution, allow
 * decisions across origins, commands and labels, call scopes, remote pattern widening, and label
 * glob matching with its parse errors. The generated context is built once and shared read-only by
 * all tests.
 */
#include "context/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.h"

namespace vesk_zarn {
namespace {

using ::testing::ElementsAre;

// Built on first use in a function-local static, so generation runs once per test binary and every
// test reads the same context.
const Context& context() {
  static const Context c = generate_context();
  return c;
}
const ResolvedAccessTable& table() { return context().access->table(); }

// Each case gives a manifest's permission count and its default set size. The cases are listed in
// ascending name order because the manifest names are compared as one ordered list.
TEST(PermissionManifests, CountsPerManifest) {
  const auto& manifests = context().access->manifests();
  struct Case {
    const char* name;
    std::size_t permissions;
    std::size_t defaults;
  } cases[] = {
      {"clipboard-manager", 12, 0},
      {"core", 0, 9},
      {"core:app", 28, 7},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 22, 11},
      {"core:webview", 36, 4},
      {"core:window", 152, 26},
      {"log", 2, 1},
      {"opener", 7, 3},
      {"os", 16, 7},
      {"process", 4, 2},
      {"updater", 8, 4},
      {"window-manager", 24, 9},
  };
  std::vector<std::string> names;
  for (const auto& [name, _] : manifests) names.push_back(name);
  std::vector<std::string> expected_names;
  for (const auto& c : cases) expected_names.push_back(c.name);
  EXPECT_EQ(names, expected_names);  // 17, in ascending order of name

  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PermissionManifest& m = manifests.at(c.name);
    EXPECT_EQ(m.permissions.size(), c.permissions);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->permissions.size(), c.defaults);
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    // Every default member names a permission of the manifest (or, in "core", a set).
    for (const auto& member : m.default_set->permissions) {
      // "core" has no permissions of its own, so its nine defaults cannot be looked up in it and
      // the check is skipped.
      if (std::string_view(c.name) != "core") {
        EXPECT_TRUE(m.permissions.contains(member)) << member;
      }
    }
    total += m.permissions.size();
  }
  // 391 is the sum of the permissions column: 12 + 28 + 8 + 10 + 44 + 16 + 2 + 22 + 36 + 152 + 2 +
  // 7 + 16 + 4 + 8 + 24.
  EXPECT_EQ(total, 391u);
}

// Every permission names exactly one command, in the list its allow- or deny- prefix selects, and
// permission_identifier rebuilds its identifier from that command. The opener's allow-default-urls
// is the one exception: it carries a scope and no command.
TEST(PermissionManifests, EachPermissionNamesExactlyItsCommand) {
  for (const auto& [name, m] : context().access->manifests()) {
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(name + ":" + id);
      EXPECT_EQ(id, p.identifier);
      // No permission has any of these optional fields set, and none carries a deny scope.
      EXPECT_FALSE(p.description || p.platforms || p.version || p.deny_scope);
      if (name == "opener" && id == "allow-default-urls") {
        EXPECT_TRUE(p.allow_commands.empty() && p.deny_commands.empty());
        ASSERT_TRUE(p.allow_scope.has_value());
        continue;
      }
      EXPECT_FALSE(p.allow_scope.has_value());
      const bool allow = id.starts_with("allow-");
      const auto& named = allow ? p.allow_commands : p.deny_commands;
      const auto& other = allow ? p.deny_commands : p.allow_commands;
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      EXPECT_EQ(id, permission_identifier(allow, named[0]));
    }
  }
}

// Allow and deny permissions come from the same twelve commands, giving 24 in all. All allow-
// identifiers come before all deny- ones because the map sorts identifiers.
TEST(WindowManagerManifest, AllowsThenDeniesInIdentifierOrderAndANineMemberDefault) {
  const PermissionManifest m = window_manager_manifest();
  std::vector<std::string> ids;
  for (const auto& [id, _] : m.permissions) ids.push_back(id);
  EXPECT_THAT(
      ids,
      ElementsAre("allow-add-tab", "allow-close-tab", "allow-close-window", "allow-create-window",
                  "allow-emit-to", "allow-get-window-state", "allow-navigate", "allow-save-state",
                  "allow-subscribe-to-tab-events", "allow-switch-tab", "allow-update-tab-title",
                  "allow-update-url", "deny-add-tab", "deny-close-tab", "deny-close-window",
                  "deny-create-window", "deny-emit-to", "deny-get-window-state", "deny-navigate",
                  "deny-save-state", "deny-subscribe-to-tab-events", "deny-switch-tab",
                  "deny-update-tab-title", "deny-update-url"));
  // The identifier "allow-subscribe-to-tab-events" holds the command "subscribe_to_tab_events".
  // Deny permissions list their command under deny_commands instead.
  EXPECT_EQ(m.permissions.at("allow-subscribe-to-tab-events").allow_commands,
            std::vector<std::string>{"subscribe_to_tab_events"});
  EXPECT_EQ(m.permissions.at("deny-get-window-state").deny_commands,
            std::vector<std::string>{"get_window_state"});
  ASSERT_TRUE(m.default_set.has_value());
  // The default set is a vector, so it keeps its declared order rather than identifier order.
  EXPECT_THAT(m.default_set->permissions,
              ElementsAre("allow-create-window", "allow-close-tab", "allow-add-tab",
                          "allow-update-url", "allow-subscribe-to-tab-events", "allow-switch-tab",
                          "allow-update-tab-title", "allow-emit-to", "allow-navigate"));
}

// The app capability grants each command to the local context and three remote patterns, so every
// key holds groups of four entries.
TEST(ResolvedAccessTable, KeysEntriesAndGroups) {
  const auto& allowed = table().allowed_commands;
  EXPECT_EQ(allowed.size(), 122u);
  std::size_t entries = 0;
  std::map<std::size_t, std::size_t> keys_by_size;
  std::map<std::string, std::size_t> keys_by_plugin;
  for (const auto& [key, list] : allowed) {
    SCOPED_TRACE(key);
    entries += list.size();
    ++keys_by_size[list.size()];
    ASSERT_TRUE(key.starts_with("plugin:"));
    // 7 is the length of "plugin:"; the plugin name runs up to the "|".
    ++keys_by_plugin[key.substr(7, key.find('|') - 7)];
    // Groups of four: local, "http://localhost:*", the main domain, the test domain.
    ASSERT_EQ(list.size() % 4, 0u);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const AccessEntry& e = list[i];
      // Positions 0, 4 and 8 of a list are the local entries that open each group.
      EXPECT_EQ(e.remote == nullptr, i % 4 == 0);
      ASSERT_EQ(e.windows.size(), 2u);
      EXPECT_EQ(e.windows[0].text(), "*");
      EXPECT_EQ(e.windows[1].text(), "main");
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope_id.has_value());
    }
    // The first remote pattern is localhost, so position 1 always holds it.
    EXPECT_EQ(list[1].remote->hostname(), "localhost");
  }
  // 93 keys of 4 entries, 28 of 8 and 1 of 12 give 93 + 28 + 1 = 122 keys and 372 + 224 + 12 = 608
  // entries.
  EXPECT_EQ(entries, 608u);
  EXPECT_EQ(keys_by_size, (std::map<std::size_t, std::size_t>{{4, 93}, {8, 28}, {12, 1}}));
  // Twelve entries mean the key was reached three times during resolution, each time appending one
  // group; eight entries mean twice.
  EXPECT_EQ(allowed.at("plugin:window|internal_toggle_maximize").size(), 12u);
  EXPECT_EQ(allowed.at("plugin:event|emit").size(), 8u);
  EXPECT_EQ(allowed.at("plugin:webview|get_all_webviews").size(), 8u);
  EXPECT_EQ(allowed.at("plugin:window|title").size(), 8u);
  EXPECT_EQ(allowed.at("plugin:window|close").size(), 4u);
  // The per-plugin counts also add up to 122.
  EXPECT_EQ(keys_by_plugin, (std::map<std::string, std::size_t>{{"app", 7},
                                                                {"clipboard-manager", 2},
                                                                {"event", 4},
                                                                {"image", 5},
                                                                {"menu", 22},
                                                                {"opener", 2},
                                                                {"os", 7},
                                                                {"path", 8},
                                                                {"process", 2},
                                                                {"resources", 1},
                                                                {"tray", 11},
                                                                {"webview", 10},
                                                                {"window", 32},
                                                                {"window-manager", 9}}));
  // Every window-manager key sorts before every window key ("-" < "|").
  EXPECT_LT(std::string("plugin:window-manager|update_url"),
            std::string("plugin:window|available_monitors"));
  // The app's resolved table leaves denials and command scopes empty, and application commands
  // stay unchecked.
  EXPECT_TRUE(table().denied_commands.empty());
  EXPECT_TRUE(table().command_scopes.empty());
  EXPECT_FALSE(table().app_command_check);
}

// The opener's allow-default-urls has a scope and no command, so it becomes the only entry of
// global_scopes.
TEST(ResolvedAccessTable, OpenerIsTheOnlyGlobalScope) {
  EXPECT_EQ(table().global_scopes.size(), 1u);
  const ScopeLists& opener = context().access->global_scope("opener");
  EXPECT_EQ(opener.allow, (std::vector<nlohmann::json>{{{"url", "mailto:*"}},
                                                       {{"url", "tel:*"}},
                                                       {{"url", "http://*"}},
                                                       {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());
  // A plugin with no entry gets the shared empty lists.
  EXPECT_TRUE(context().access->global_scope("window").allow.empty());
}

// The manifest exists but the id does not, so the whole reference is quoted in the error.
TEST(ResolvedAccessTable, UnknownPermissionReferenceFailsToResolve) {
  Capability c = app_capability({"http://localhost:*"});
  c.permissions.push_back("window-manager:allow-close-windows");
  auto r = resolve(c, permission_manifests());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug, "UnknownPermission(\"window-manager:allow-close-windows\")");
}

// Each case builds an origin from the command key, the window label, a fixed web view label and
// the page URL. The app capability has no web view patterns, so the window label and the page URL
// decide.
TEST(AccessAuthority, DecidesByOriginCommandAndLabels) {
  const AccessAuthority& access = *context().access;
  struct Case {
    const char* name;
    const char* key;
    const char* url;
    const char* window;
    bool allowed;
  } cases[] = {
      {"splash page is local", "plugin:window-manager|add_tab", "app://localhost/", "splashscreen",
       true},
      {"local page, any path", "plugin:window|title", "app://localhost/assets/x.js?q#f", "main",
       true},
      {"localhost, no port", "plugin:window-manager|add_tab", "http://localhost/vesk-lantor-site/",
       "main", true},
      {"localhost, any port, path, query, fragment", "plugin:window-manager|switch_tab",
       "http://localhost:41793/a/b.html?x=1#top", "w-1", true},
      {"127.0.0.1 is not localhost", "plugin:window-manager|add_tab", "http://127.0.0.1:41793/",
       "main", false},
      {"localhost over https", "plugin:window-manager|add_tab", "https://localhost/", "main",
       false},
      {"main domain subdomain over https", "plugin:os|platform", "https://app.example.com/x",
       "main", true},
      {"look-alike host outside the main domain", "plugin:os|platform",
       "https://app.example.com.evil.test/", "main", false},
      {"main domain, deeper subdomain", "plugin:os|platform", "https://a.b.example.com/?q#f",
       "main", true},
      {"main domain over http", "plugin:os|platform", "http://app.example.com/x", "main", false},
      {"main domain without a subdomain", "plugin:os|platform", "https://example.com/", "main",
       false},
      {"test domain over http, any port", "plugin:process|exit", "http://a.b.example.test:8080/p?q",
       "main", true},
      {"test domain over https", "plugin:process|exit", "https://a.example.test/", "main", false},
      {"other origin", "plugin:window-manager|add_tab", "https://evil.test/", "main", false},
      {"page URL that does not parse", "plugin:window-manager|add_tab", "not a url", "main", false},
      {"any window label, the empty one too", "plugin:window-manager|navigate", "http://localhost/",
       "", true},
      {"window label with slash and dot", "plugin:window-manager|navigate", "http://localhost/",
       ".a/b", true},
      {"ungranted window-manager commands", "plugin:window-manager|close_window",
       "app://localhost/", "main", false},
      {"get_window_state", "plugin:window-manager|get_window_state", "http://localhost/", "main",
       false},
      {"save_state", "plugin:window-manager|save_state", "http://localhost/", "main", false},
      {"granted without a handler", "plugin:window-manager|update_tab_title", "http://localhost/",
       "main", true},
      {"letter case differs", "plugin:window-manager|Add_tab", "http://localhost/", "main", false},
      {"plugin name case differs", "plugin:Window-manager|add_tab", "http://localhost/", "main",
       false},
      {"logging plugin", "plugin:log|log", "app://localhost/", "main", false},
      {"updater", "plugin:updater|check", "app://localhost/", "main", false},
      {"opener open_path", "plugin:opener|open_path", "app://localhost/", "main", false},
      {"os command outside the default set", "plugin:os|hostname", "app://localhost/", "main",
       false},
      {"clipboard beyond text", "plugin:clipboard-manager|read_image", "app://localhost/", "main",
       false},
      {"clipboard text", "plugin:clipboard-manager|write_text", "http://localhost/", "main", true},
      {"window command not granted", "plugin:window|set_title", "http://localhost/", "main", false},
      {"tray command granted", "plugin:tray|new", "http://localhost/", "main", true},
      {"not a plugin command", "app_version", "https://evil.test/", "main", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case passes even from an unlisted origin because application commands are not
    // checked. The cases with differing letter case fail because keys are compared byte for byte.
    EXPECT_EQ(access.allows({c.key, c.window, "some-webview", c.url}), c.allowed);
  }
}

// A call's scope: the command scopes of the entries that admit it (here the local entry names
// scope 1 and the localhost one scope 2), and its plugin's global scope.
TEST(AccessAuthority, GivesACallTheScopesOfTheEntriesThatAdmitIt) {
  ResolvedAccessTable t;
  auto any = *LabelPattern::parse("*");
  auto localhost = std::make_shared<const support::urlpattern::UrlPattern>(
      *parse_remote_pattern("http://localhost:*"));
  // Each entry lists the remote pattern, the window patterns, the web view patterns and the scope
  // id, in that order.
  t.allowed_commands["plugin:opener|open_url"] = {{nullptr, {any}, {}, 1},
                                                  {localhost, {any}, {}, 2}};
  // Each scope value holds an allow list and a deny list, in that order.
  t.command_scopes[1] = {{{{"url", "file:*"}}}, {}};
  t.command_scopes[2] = {{{{"url", "ftp:*"}}}, {{{"url", "ftp://x/*"}}}};
  t.global_scopes["opener"] = {{{{"url", "https://*"}}}, {}};
  // No manifests are needed, since scope() reads only the table.
  const AccessAuthority access({}, std::move(t));

  // An app-scheme caller is admitted only by the local entry, so only scope 1 applies.
  auto local = access.scope({"plugin:opener|open_url", "main", "v", "app://localhost/"});
  using Values = std::vector<nlohmann::json>;
  EXPECT_EQ(local.command.allow, (Values{{{"url", "file:*"}}}));
  EXPECT_TRUE(local.command.deny.empty());
  EXPECT_EQ(local.global.allow, (Values{{{"url", "https://*"}}}));

  // Port 5 matches the localhost pattern's any-port part. That admits only the remote entry, which
  // brings scope 2 with its deny value.
  auto remote = access.scope({"plugin:opener|open_url", "main", "v", "http://localhost:5/"});
  EXPECT_EQ(remote.command.allow, (Values{{{"url", "ftp:*"}}}));
  EXPECT_EQ(remote.command.deny, (Values{{{"url", "ftp://x/*"}}}));

  // No entry admits this origin, so no command scope is added; the global scope is still set.
  auto refused = access.scope({"plugin:opener|open_url", "main", "v", "https://evil.test/"});
  EXPECT_TRUE(refused.command.allow.empty());

  // The application's own table: no command scopes, the opener's global scope.
  auto app = context().access->scope({"plugin:opener|open_url", "main", "v", "http://localhost/"});
  EXPECT_TRUE(app.command.allow.empty());
  // The opener's four global values reach any caller, since the app table names no command scopes.
  EXPECT_EQ(app.global.allow.size(), 4u);
  // os has no global scope, so its lists are empty.
  EXPECT_TRUE(context()
                  .access->scope({"plugin:os|arch", "main", "v", "http://localhost/"})
                  .global.allow.empty());
}

// The first two cases show an empty path and a "/" path widened to any path. "/app?" and "/app#"
// widen the empty query and fragment, while the nonempty path "/app" stays exact.
TEST(RemotePattern, EmptyOrRootPathAndEmptyQueryOrFragmentMatchAny) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  } cases[] = {
      {"http://localhost:*", "http://localhost:8080/a/b?x=1#f", true},
      {"http://localhost:*/", "http://localhost:8080/a/b?x=1#f", true},
      {"https://a.example.com/app?", "https://a.example.com/app?x=1", true},
      {"https://a.example.com/app#", "https://a.example.com/app#top", true},
      {"https://a.example.com/app", "https://a.example.com/other", false},
      {"http://*.example.test:*", "http://x.example.test:1/", true},
      {"http://*.example.test:*", "http://x.example.org:1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    auto p = parse_remote_pattern(c.pattern);
    ASSERT_TRUE(p.has_value()) << p.error().reason;
    EXPECT_EQ(p->test(std::string_view(c.url)), c.matches);
  }
}

// Labels follow glob rules, as these cases show. "*" matches any run, the empty one too, and "?"
// exactly one character. Brackets form a class, with "!" negating and a leading "]" taken
// literally. A backslash escapes, and all other characters compare exactly, case included.
TEST(LabelPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  } cases[] = {
      {"*", "", true},
      {"*", "main", true},
      {"*", ".hidden/x", true},
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main*", "main-2", true},
      {"*-tab", "w-1-tab", true},
      {"*-tab", "w-1-tab-", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"w?", "w1", true},
      {"w?", "w", false},
      {"w[0-9]", "w7", true},
      {"w[0-9]", "wa", false},
      {"w[!0-9]", "wa", true},
      {"w[]]", "w]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
    auto p = LabelPattern::parse(c.pattern);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->matches(c.label), c.matches);
  }
}

TEST(LabelPattern, Errors) {
  struct Case {
    const char* pattern;
    const char* reason;
  } cases[] = {
      {"[main", "unclosed character class at 0"},
      {"w[!", "unclosed character class at 1"},
      {"w[z-a]", "invalid range in character class at 1"},
      {"main\\", "dangling escape at 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = LabelPattern::parse(c.pattern);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().reason, c.reason);
  }
}

}  // namespace
}  // namespace vesk_zarn
