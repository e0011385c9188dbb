/*
 * Runs the opener plugin through a test host whose access check lets every call through and hands
 * the opener's calls a scope the test builds, so no configuration is involved. The URL cases show
 * the rules open_url keeps. A global or command allow entry must match. No deny entry may match. A
 * named program needs an entry that permits it. An entry that cannot be read fails the call rather
 * than being skipped. The reveal cases show that paths are made absolute, checked for existence
 * and normalized before they reach the backend. The runner's backend records each open and reveal,
 * so the tests compare those lists after the calls.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "host/builder.h"
#include "testing/host/host_runner.h"
#include "testing/temp_dir.h"

namespace host::core {
namespace {

// Admits every call; the opener's calls get `scope`.
class ScopedAccess final : public AccessCheck {
 public:
  explicit ScopedAccess(CallScope scope) : scope_(std::move(scope)) {}
  bool allows(const CallOrigin&) const override { return true; }
  CallScope scope(const CallOrigin& origin) const override {
    // Calls to any other plugin get an empty scope, so only command keys starting "plugin:opener|"
    // see the test's entries.
    if (!origin.command_key.starts_with("plugin:opener|")) return {};
    return scope_;
  }

 private:
  CallScope scope_;
};

Context context_with(CallScope scope) {
  Context context = testing_host::test_context();
  // Only the access check is swapped. Every call is admitted, and the scope decides what open_url
  // accepts.
  context.access = std::make_shared<ScopedAccess>(std::move(scope));
  return context;
}

// These global entries have no "app", so they admit their schemes only when the page names no
// program.
CallScope default_urls() {
  CallScope scope;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    scope.global.allow.push_back({{"url", url}});
  return scope;
}

using Opened = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(OpenerPlugin, OpensOnlyWhatTheScopeAllows) {
  CallScope scope = default_urls();
  // The string "app" means a vnc URL opens only with "remmina" named. Without "with", this entry
  // fails to match and no other entry covers vnc.
  scope.command.allow.push_back({{"url", "vnc://*"}, {"app", "remmina"}});
  scope.command.deny.push_back({{"url", "https://blocked.example/*"}});
  testing_host::HostRunner runner(Builder(), context_with(scope));
  auto open = [&](nlohmann::json args) {
    return runner.call("v", "http://localhost:1420/", "plugin:opener|open_url", std::move(args));
  };
  struct Case {
    nlohmann::json args;
    const char* error;  // null: opened
  } cases[] = {
      {{{"url", "https://example.com/a?b"}}, nullptr},
      {{{"url", "mailto:someone@example.com"}}, nullptr},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "HTTP://example.com/"}}, "Not allowed to open url HTTP://example.com/"},
      {{{"url", "https://example.com/"}, {"with", "firefox"}},
       "Not allowed to open url https://example.com/ with firefox"},
      {{{"url", "https://blocked.example/x"}}, "Not allowed to open url https://blocked.example/x"},
      {{{"url", "vnc://host:5900"}, {"with", "remmina"}}, nullptr},
      {{{"url", "vnc://host:5900"}}, "Not allowed to open url vnc://host:5900"},
      {{{"with", "x"}},
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = open(c.args);
    if (c.error) {
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
  // Only the three admitted cases reach the backend, in call order. The named program is passed
  // through for the vnc case.
  EXPECT_EQ(runner.backend().opened(), (Opened{{"https://example.com/a?b", std::nullopt},
                                               {"mailto:someone@example.com", std::nullopt},
                                               {"vnc://host:5900", "remmina"}}));
}

TEST(OpenerPlugin, AScopeEntryItCannotReadFailsTheCall) {
  CallScope scope;
  // This entry has no "url", so read_entry fails. any_matches returns that error, and the call
  // fails before any URL is judged or opened.
  scope.global.allow.push_back({{"path", "$HOME/*"}});
  testing_host::HostRunner runner(Builder(), context_with(scope));
  EXPECT_EQ(
      runner
          .call("v", "app://localhost/", "plugin:opener|open_url", {{"url", "https://x.example/"}})
          .error(),
      "invalid opener scope entry: {\"path\":\"$HOME/*\"}");
  EXPECT_TRUE(runner.backend().opened().empty());
}

TEST(OpenerPlugin, RevealsExistingFiles) {
  testing_support::TempDir dir("vz-reveal");
  const auto file = dir.path() / "report.txt";
  // The file must exist on disk, because reveal checks existence after making each path absolute.
  std::ofstream(file) << "x";
  testing_host::HostRunner runner(Builder(), context_with({}));
  auto reveal = [&](nlohmann::json args) {
    return runner.call("v", "app://localhost/", "plugin:opener|reveal_item_in_dir",
                       std::move(args));
  };
  const std::string missing = (dir.path() / "gone.txt").string();
  // One missing path fails the whole call before the backend is asked, so the revealed list
  // checked below holds only the later successful call.
  EXPECT_EQ(reveal({{"paths", {file.string(), missing}}}).error(),
            "failed to reveal " + missing + ": no such file or directory");
  EXPECT_EQ(reveal({{"paths", nlohmann::json::array()}}).error(),
            "invalid args `paths` for command `reveal_item_in_dir`: no path given");
  // lexically_normal drops the "." segment, so the backend receives the same text as
  // file.string().
  ASSERT_TRUE(reveal({{"paths", {(dir.path() / "." / "report.txt").string()}}}).has_value());
  EXPECT_EQ(runner.backend().revealed(), std::vector<std::vector<std::string>>{{file.string()}});
  // invoke returns false for a command it does not handle, and the call fails with a not-found
  // text.
  EXPECT_EQ(
      runner.call("v", "app://localhost/", "plugin:opener|open_path", {{"path", "/"}}).error(),
      "Command open_path not found");
}

}  // namespace
}  // namespace host::core
