/*
 * Drives the "app" plugin through a test host, as a page's calls by command key: the identity
 * answers, the bundle type as the APPIMAGE variable changes, and reopen listeners registered on
 * page channels, removed again, and lost when their page reloads.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "host/builder.h"
#include "host/version.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

// Unsetting APPIMAGE first makes "directory" the answer, whatever environment the test runs in.
TEST(AppPlugin, AnswersTheApplicationsIdentity) {
  ::unsetenv("APPIMAGE");
  testing_host::HostRunner runner(Builder(), testing_host::test_context("com.example.ident"));
  auto ask = [&](const char* command) {
    return runner.call("v", "app://localhost/", std::string("plugin:app|") + command);
  };
  // The name and version expected are those the test context supplies; only the identifier is
  // given here.
  EXPECT_EQ(ask("name").value(), "Test App");
  EXPECT_EQ(ask("version").value(), "0.1.0");
  EXPECT_EQ(ask("identifier").value(), "com.example.ident");
  EXPECT_EQ(ask("host_version").value(), std::string(kHostVersion));
  EXPECT_EQ(ask("bundle_type").value(), "directory");
  ::setenv("APPIMAGE", "/opt/App.AppImage", 1);
  EXPECT_EQ(ask("bundle_type").value(), "appimage");
  // An unknown command makes invoke return false, and the refusal names only the part after the
  // bar.
  EXPECT_EQ(ask("app_hide").error(), "Command app_hide not found");
}

// A host with one web view, "page", whose page calls the app plugin's commands.
class AppPluginListeners : public ::testing::Test {
 protected:
  // The calls below come from the web view "page", which must exist before any test runs.
  void SetUp() override {
    ASSERT_TRUE(
        runner.app()->create_webview_window(WindowOptions{.label = "page"}, "app://localhost/"));
  }
  host::CallResult call(const char* command, nlohmann::json args) {
    return runner.call("page", "app://localhost/", std::string("plugin:app|") + command,
                       std::move(args));
  }

  testing_host::HostRunner runner{Builder(), testing_host::test_context()};
};

TEST_F(AppPluginListeners, ReopenReachesRegisteredListenersUntilRemoved) {
  // "resume" is refused by the event check before the handler argument is looked at.
  EXPECT_EQ(call("register_listener", {{"event", "resume"}, {"handler", "__CHANNEL__:4"}}).error(),
            "invalid args `event` for command `register_listener`: unknown app event `resume`");
  EXPECT_EQ(call("register_listener", {{"event", "reopen"}}).error(),
            "invalid args `handler` for command `register_listener`: command register_listener "
            "missing required key handler");
  // "__CHANNEL__:4" names the page's channel 4, which receives the reopen messages.
  ASSERT_TRUE(
      call("register_listener", {{"event", "reopen"}, {"handler", "__CHANNEL__:4"}}).has_value());

  runner.backend().inject_reopen();
  // The reopen sends null on channel 4, arriving after the answers to the three calls above.
  auto got = runner.backend().wait_received("page", 4);  // three answers, then the message
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].kind, headless::Received::Kind::Channel);
  EXPECT_EQ(got[3].channel_id, 4u);

  // Removal matches the channel number, the web view and the calling document together.
  ASSERT_TRUE(call("remove_listener", {{"event", "reopen"}, {"channelId", 4}}).has_value());
  // Once removed, the same channel matches nothing, so a second removal is refused.
  EXPECT_EQ(call("remove_listener", {{"event", "reopen"}, {"channelId", 4}}).error(),
            "no listener on channel 4 for event `reopen`");
  runner.backend().inject_reopen();
  ASSERT_TRUE(runner.backend().sync());
  const auto after = runner.backend().received("page");
  // Four earlier entries plus the two remove_listener answers make six; the second reopen sent
  // nothing.
  ASSERT_EQ(after.size(), 6u);  // only the two answers
  EXPECT_EQ(after.back().kind, headless::Received::Kind::Answer);
}

// A reloaded page's listeners are gone with its document: the new document neither gets
// their events nor removes them by its own channel numbers.
TEST_F(AppPluginListeners, AReloadedPageLosesItsListeners) {
  ASSERT_TRUE(
      call("register_listener", {{"event", "reopen"}, {"handler", "__CHANNEL__:1"}}).has_value());
  // The reload gives the page a new document, and the listener registered on channel 1 goes with
  // the old one.
  runner.backend().reload("page");
  EXPECT_EQ(call("remove_listener", {{"event", "reopen"}, {"channelId", 1}}).error(),
            "no listener on channel 1 for event `reopen`");
  ASSERT_TRUE(
      call("register_listener", {{"event", "reopen"}, {"handler", "__CHANNEL__:2"}}).has_value());
  runner.backend().inject_reopen();
  // Waiting for four entries, then syncing, catches any further message the reopen could have
  // sent.
  ASSERT_GE(runner.backend().wait_received("page", 4).size(), 4u);
  ASSERT_TRUE(runner.backend().sync());  // anything else the reopen sent has arrived too
  const auto got = runner.backend().received("page");
  ASSERT_EQ(got.size(), 4u);  // three answers, then the new document's one message
  EXPECT_EQ(got[3].kind, headless::Received::Kind::Channel);
  EXPECT_EQ(got[3].channel_id, 2u);
}

}  // namespace
}  // namespace host::core
