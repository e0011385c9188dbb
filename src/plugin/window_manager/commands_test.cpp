// The page commands through the host's page-command path: a page sends
// "plugin:window-manager|<name>", the stand-in dispatcher runs the body, the page gets the
// answer.
#include "plugin/window_manager/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/runtime/runtime.h"
#include "support/log.h"
#include "testing/window_manager/test_support.h"

namespace window_manager_plugin::window_manager::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using window_manager::ManagerFixture;
using window_manager::url;
using Kind = host::headless::Received::Kind;

// The log target whose lines `Capture` collects, so `capture.messages(kTarget)` holds only the
// "Command: …" lines the command bodies write.
constexpr std::string_view kTarget = "window_manager_plugin::window_manager::commands";
constexpr std::uint16_t kPort = 4321;
// The page URL every simulated call comes from; its port matches `kPort`.
constexpr char kPage[] = "http://localhost:4321/site/";

// A registered window "win" with tabs "tab-a" (active) and "tab-b", plus a native window
// "stray" with a web view "stray-view" that the window manager does not know.
struct CommandFixture : ManagerFixture {
  // The window goes through the manager with fixed ids so cases can name its tabs. "stray" is made
  // on the app directly, so a call from "stray-view" finds a host window the manager does not hold
  // and is answered "window not found".
  CommandFixture() : ManagerFixture(kPort) {
    models::WindowConfig config = models::WindowConfig::create(url("http://localhost/site/a"));
    config.id = "win";
    config.first_tab.id = "tab-a";
    config.layout.active_tab_id = "tab-a";
    config.other_tabs.push_back({"tab-b", url("http://localhost/site/b")});
    manager->create_window(config);
    window = *manager->get_window("win");
    // The tab bar's web view label. It is no tab, so `navigate` and `update_url` from it fail with
    // "Tab not found: " and this label, while `switch_tab` and `subscribe_to_tab_events`, which
    // need only the window, succeed.
    bar = window->tab_bar().label();
    auto stray = app().create_window({.label = "stray"});
    EXPECT_TRUE(stray.has_value());
    EXPECT_TRUE(stray->add_child({.label = "stray-view", .url = kPage}).has_value());
  }

  // Sends `command` under the plugin's "plugin:window-manager|" prefix from the web view labelled
  // `webview`. `args` defaults to an empty object, which is what the missing-key case relies on.
  host::CallResult call(const std::string& webview, const std::string& command,
                        nlohmann::json args = nlohmann::json::object()) {
    return runner.call(webview, kPage, "plugin:window-manager|" + command, std::move(args));
  }

  // The window's tab ids in tab order; new tabs are appended at the end.
  std::vector<std::string> tab_ids() { return window::TestAccess::tab_ids(*window); }

  std::shared_ptr<window::ManagedWindow> window;
  std::string bar;
};

// Flattens both outcomes into one comparable string, e.g. "value null", "value \"ok\"" or "error
// window not found".
std::string answer_text(const host::CallResult& r) {
  return r.has_value() ? "value " + r->dump() : "error " + r.error();
}

// The calls build on each other. `add_tab` makes the new tab active, so `switch_tab` back to
// "tab-a" shows that the new tab gets hidden. `update_url` comes before `navigate`, so the
// recorded URL can be checked after the navigation.
TEST(Commands, SuccessAnswersAndWhatTheyDid) {
  CommandFixture f;
  support::log::Capture capture;

  auto created = f.call("tab-a", "create_window", {{"url", "http://localhost/other/"}});
  EXPECT_EQ(answer_text(created), "value \"ok\"");
  // Two: "win" and the window `create_window` just registered.
  EXPECT_EQ(window_manager::TestAccess::window_count(*f.manager), 2u);

  auto added = f.call("tab-a", "add_tab", {{"url", "http://localhost/site/c"}});
  ASSERT_TRUE(added.has_value() && added->is_string()) << answer_text(added);
  const std::string new_id = *added;
  // Only the id's length is checked, so its content is not pinned.
  EXPECT_EQ(new_id.size(), 36u);
  EXPECT_THAT(f.tab_ids(), ElementsAre("tab-a", "tab-b", new_id));
  EXPECT_EQ(f.backend().webview(new_id)->url, "http://localhost:4321/site/c");

  // Sent from the tab bar, which works because `switch_tab` needs the calling window, not a
  // calling tab.
  EXPECT_EQ(answer_text(f.call(f.bar, "switch_tab", {{"tabId", "tab-a"}})), "value null");
  EXPECT_EQ(window::TestAccess::state(*f.window).active_tab_id, "tab-a");
  EXPECT_TRUE(f.backend().webview("tab-a")->visible);
  // The new tab was active after `add_tab`; switching away hides it.
  EXPECT_FALSE(f.backend().webview(new_id)->visible);

  EXPECT_EQ(answer_text(f.call("tab-a", "update_url", {{"url", "http://localhost/site/a#page2"}})),
            "value null");
  EXPECT_EQ(answer_text(f.call("tab-a", "navigate", {{"url", "http://localhost/site/d"}})),
            "value null");
  EXPECT_EQ(f.backend().webview("tab-a")->url, "http://localhost:4321/site/d");
  // The recorded state still holds the URL from `update_url`, with its fragment, though the web
  // view now shows "/site/d".
  auto state = f.window->get_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->tabs[0].url.href(),
            "http://localhost/site/a#page2");  // navigating records nothing

  // The payload travels as JSON; the second call leaves out "payload" and is delivered with null.
  EXPECT_EQ(answer_text(f.call("tab-a", "emit_to",
                               {{"tabId", "tab-b"}, {"event", "ping"}, {"payload", {{"x", 1}}}})),
            "value null");
  EXPECT_EQ(answer_text(f.call("tab-a", "emit_to", {{"tabId", "tab-b"}, {"event", "bare"}})),
            "value null");
  // `emit_to` runs as a task, so this waits until two items have reached "tab-b" instead of
  // reading at once.
  auto events = f.backend().wait_received("tab-b", 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Event);
  EXPECT_EQ(events[0].event, "ping");
  EXPECT_EQ(events[0].value, nlohmann::json({{"x", 1}}));
  EXPECT_EQ(events[1].event, "bare");
  EXPECT_TRUE(events[1].value.is_null());

  // The closed tab disappears from the list while the new tab keeps its place after "tab-a".
  EXPECT_EQ(answer_text(f.call("tab-a", "close_tab", {{"tabId", "tab-b"}})), "value null");
  EXPECT_THAT(f.tab_ids(), ElementsAre("tab-a", new_id));
  // Any channel number works here; nothing is checked on channel 9 afterwards.
  EXPECT_EQ(answer_text(f.call("tab-a", "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:9"}})),
            "value null");

  // Lines come in call order. `navigate` logs itself as `navigate_tab`, and `emit_to` logs the
  // payload's dump and the web view label it resolved for the tab.
  EXPECT_THAT(
      capture.messages(kTarget),
      ElementsAre("Command: create_window with url: http://localhost/other/",
                  "Command: add_tab in window win", "Command: switch_tab tab-a in window win",
                  "Command: update_url in window win",
                  "Command: navigate_tab tab-a in window win to url: http://localhost/site/d",
                  "Command: emit_to tab tab-b in window win event ping, payload: {\"x\":1}, "
                  "webview_label: tab-b",
                  "Command: emit_to tab tab-b in window win event bare, payload: null, "
                  "webview_label: tab-b",
                  "Command: close_tab tab-b in window win",
                  "Command: subscribe_to_tab_events for window win"));
}

TEST(Commands, FailureAnswers) {
  CommandFixture f;
  // A second window, so that "other-tab" exists but belongs to another window than the caller's;
  // `emit_to` from "win" must not reach it.
  models::WindowConfig other = models::WindowConfig::create(url("http://localhost/site/o"));
  other.id = "other";
  other.first_tab.id = "other-tab";
  other.layout.active_tab_id = "other-tab";
  f.manager->create_window(other);
  // Each row fixes an answer and the log lines. Parse failures answer "failed to receive message".
  // The window is checked before the URL: "stray-view" with "/relative" gets "window not found".
  // Three failures answer null: `close_tab` of an unknown tab, `navigate` to "about:blank", and
  // `update_url` with an "ftp" URL.
  struct Case {
    const char* name;
    std::string webview;
    std::string command;
    nlohmann::json args;
    std::string answer;
    // Empty for the argument errors, since the body never runs, and for `emit_to`, whose line is
    // written only after the tab's web view label is found.
    std::vector<std::string> lines;  // the command lines written
  } cases[] = {
      {"create_window, URL does not parse",
       "tab-a",
       "create_window",
       {{"url", "not a url"}},
       "error failed to receive message",
       {"Command: create_window with url: not a url"}},
      {"add_tab, URL does not parse",
       "tab-a",
       "add_tab",
       {{"url", "/relative"}},
       "error failed to receive message",
       {"Command: add_tab in window win"}},
      {"add_tab, unregistered window",
       "stray-view",
       "add_tab",
       {{"url", "/relative"}},
       "error window not found",
       {"Command: add_tab in window stray"}},
      {"add_tab, URL cannot take the port",
       "tab-a",
       "add_tab",
       {{"url", "about:blank"}},
       "error Failed to add tab: Tab error: Failed to set port 4321 for URL 'about:blank'",
       {"Command: add_tab in window win"}},
      {"close_tab, unregistered window",
       "stray-view",
       "close_tab",
       {{"tabId", "tab-a"}},
       "error window not found",
       {"Command: close_tab tab-a in window stray"}},
      {"close_tab, no such tab",
       "tab-a",
       "close_tab",
       {{"tabId", "nope"}},
       "value null",
       {"Command: close_tab nope in window win"}},
      {"navigate, from the tab bar",
       f.bar,
       "navigate",
       {{"url", "http://localhost/x"}},
       "error Failed to navigate tab: Tab not found: " + f.bar,
       {"Command: navigate_tab " + f.bar + " in window win to url: http://localhost/x"}},
      {"navigate, the navigation fails",
       "tab-a",
       "navigate",
       {{"url", "about:blank"}},
       "value null",
       {"Command: navigate_tab tab-a in window win to url: about:blank"}},
      {"navigate, URL does not parse",
       "tab-a",
       "navigate",
       {{"url", "::"}},
       "error failed to receive message",
       {"Command: navigate_tab tab-a in window win to url: ::"}},
      {"navigate, unregistered window",
       "stray-view",
       "navigate",
       {{"url", "http://localhost/x"}},
       "error window not found",
       {"Command: navigate_tab stray-view in window stray to url: http://localhost/x"}},
      {"emit_to, tab of another window",
       "tab-a",
       "emit_to",
       {{"tabId", "other-tab"}, {"event", "e"}},
       "error Failed to get webview label: Tab not found: other-tab",
       {}},
      {"emit_to, unregistered window",
       "stray-view",
       "emit_to",
       {{"tabId", "tab-a"}, {"event", "e"}},
       "error window not found",
       {}},
      {"switch_tab, unregistered window",
       "stray-view",
       "switch_tab",
       {{"tabId", "tab-a"}},
       "error window not found",
       {"Command: switch_tab tab-a in window stray"}},
      {"update_url, from the tab bar",
       f.bar,
       "update_url",
       {{"url", "http://localhost/x"}},
       "error Failed to update URL: Tab not found: " + f.bar,
       {"Command: update_url in window win"}},
      {"update_url, scheme refused",
       "tab-a",
       "update_url",
       {{"url", "ftp://localhost/x"}},
       "value null",
       {"Command: update_url in window win"}},
      {"update_url, URL does not parse",
       "tab-a",
       "update_url",
       {{"url", ""}},
       "error failed to receive message",
       {"Command: update_url in window win"}},
      {"update_url, unregistered window",
       "stray-view",
       "update_url",
       {{"url", "http://localhost/x"}},
       "error window not found",
       {"Command: update_url in window stray"}},
      {"subscribe, unregistered window",
       "stray-view",
       "subscribe_to_tab_events",
       {{"onEvent", "__CHANNEL__:1"}},
       "error window not found",
       {"Command: subscribe_to_tab_events for window stray"}},
      {"missing key",
       "tab-a",
       "close_tab",
       nlohmann::json::object(),
       "error invalid args `tabId` for command `close_tab`: command close_tab missing required key "
       "tabId",
       {}},
      {"wrong type",
       "tab-a",
       "add_tab",
       {{"url", 5}},
       "error invalid args `url` for command `add_tab`: invalid type: integer `5`, expected a "
       "string",
       {}},
      {"emit_to without event",
       "tab-a",
       "emit_to",
       {{"tabId", "tab-b"}},
       "error invalid args `event` for command `emit_to`: command emit_to missing required key "
       "event",
       {}},
      {"no body",
       "tab-a",
       "update_tab_title",
       {{"title", "x"}},
       "error Command update_tab_title not found",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so the compared lines are only this call's.
    support::log::Capture capture;
    EXPECT_EQ(answer_text(f.call(c.webview, c.command, c.args)), c.answer);
    EXPECT_EQ(capture.messages(kTarget), c.lines);
  }
  // None of the failures changed the window's tabs, and the refused URL was not recorded.
  EXPECT_THAT(f.tab_ids(), ElementsAre("tab-a", "tab-b"));
  auto state = f.window->get_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->tabs[0].url.href(), "http://localhost/site/a");
  // Still two, "win" and "other": the `create_window` whose URL did not parse registered nothing.
  EXPECT_EQ(window_manager::TestAccess::window_count(*f.manager), 2u);
  // Confirms that the `emit_to` naming another window's tab sent nothing there.
  EXPECT_THAT(f.backend().received("other-tab"), IsEmpty());
}

TEST(Commands, EmitToAWebViewTheHostNoLongerHasAnswersTheHostError) {
  CommandFixture f;
  // The web view is closed through the app, not the manager, so the manager still lists "tab-b".
  // `emit_to` resolves the label, and the host's own emit error comes back unchanged.
  ASSERT_TRUE(f.app().get_webview("tab-b")->close().has_value());
  // Waits until the posted close has been handled, so the host really lacks "tab-b" before the
  // call.
  ASSERT_TRUE(f.backend().sync());
  EXPECT_EQ(answer_text(f.call("tab-a", "emit_to", {{"tabId", "tab-b"}, {"event", "e"}})),
            "error webview not found: tab-b");
}

TEST(Commands, UnusableLocksGiveTheirAnswers) {
  CommandFixture f;
  // Only the state lock is broken at first, so only `switch_tab`, which uses it, is checked here.
  window::TestAccess::make_state_unusable(*f.window);
  EXPECT_EQ(answer_text(f.call("tab-a", "switch_tab", {{"tabId", "tab-b"}})),
            "error Failed to switch tab: Lock error: state");

  // From here the tabs lock is broken too. Each command's answer names that lock, except
  // `close_tab`, which answers null whatever befell the tab.
  window::TestAccess::make_tabs_unusable(*f.window);
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string answer;
  } tab_map_cases[] = {
      {"add_tab", {{"url", "http://localhost/x"}}, "error Failed to add tab: Lock error: tabs"},
      {"navigate",
       {{"url", "http://localhost/x"}},
       "error Failed to navigate tab: Lock error: tabs"},
      {"update_url",
       {{"url", "http://localhost/x"}},
       "error Failed to update URL: Lock error: tabs"},
      {"emit_to",
       {{"tabId", "tab-b"}, {"event", "e"}},
       "error Failed to get webview label: Lock error: tabs"},
      {"subscribe_to_tab_events",
       {{"onEvent", "__CHANNEL__:1"}},
       "error State error: Failed to get tabs: Lock error: tabs"},
      {"close_tab", {{"tabId", "tab-b"}}, "value null"},
  };
  for (const auto& c : tab_map_cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(answer_text(f.call("tab-a", c.command, c.args)), c.answer);
  }

  // Now even finding the calling window fails, so every command that has one answers the generic
  // "failed to receive message" rather than "window not found".
  f.make_window_map_unusable();
  struct MapCase {
    std::string command;
    nlohmann::json args;
  } map_cases[] = {
      {"add_tab", {{"url", "http://localhost/x"}}},
      {"close_tab", {{"tabId", "tab-b"}}},
      {"navigate", {{"url", "http://localhost/x"}}},
      {"emit_to", {{"tabId", "tab-b"}, {"event", "e"}}},
      {"switch_tab", {{"tabId", "tab-b"}}},
      {"update_url", {{"url", "http://localhost/x"}}},
      {"subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:1"}}},
  };
  for (const auto& c : map_cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(answer_text(f.call("tab-a", c.command, c.args)), "error failed to receive message");
  }
  // create_window has no calling window: "ok", though the new window cannot be registered.
  EXPECT_EQ(answer_text(f.call("tab-a", "create_window", {{"url", "http://localhost/y"}})),
            "value \"ok\"");
}

// Both subscriptions come from the tab bar before `add_tab`. Each channel's first message lists
// the two original tabs, and the one `add_tab` then yields both tabAdded and activeTabChanged on
// each channel.
TEST(Commands, EachSubscriptionStartsWithItsOwnTabListThenStreamsTheWindowsEvents) {
  CommandFixture f;
  EXPECT_EQ(answer_text(f.call(f.bar, "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:1"}})),
            "value null");
  EXPECT_EQ(answer_text(f.call(f.bar, "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:2"}})),
            "value null");
  auto added = f.call("tab-a", "add_tab", {{"url", "http://localhost/site/c"}});
  ASSERT_TRUE(added.has_value()) << added.error();
  const std::string id = *added;

  // The window as it was at subscription: two tabs, "tab-a" active, no third tab yet.
  const nlohmann::json initialized = {
      {"event", "tabsInitialized"},
      {"data",
       {{"active_tab_id", "tab-a"},
        {"tabs",
         {{{"id", "tab-a"}, {"url", "http://localhost/site/a"}},
          {{"id", "tab-b"}, {"url", "http://localhost/site/b"}}}}}}};
  const nlohmann::json tab_added = {{"event", "tabAdded"},
                                    {"data", {{"tab_id", id}, {"url", "http://localhost/site/c"}}}};
  const nlohmann::json switched = {{"event", "activeTabChanged"},
                                   {"data", {{"active_tab_id", id}}}};
  // Two answers, then three messages on each channel.
  auto received = f.backend().wait_received(f.bar, 8);
  ASSERT_EQ(received.size(), 8u);
  // Sized three so channel ids 1 and 2 index it directly; slot 0 stays unused.
  std::vector<nlohmann::json> on_channel[3];
  for (const auto& r : received) {
    // Answers are skipped; channel messages keep their arrival order per channel.
    if (r.kind == Kind::Channel) on_channel[r.channel_id].push_back(r.value);
  }
  for (int channel : {1, 2}) {
    SCOPED_TRACE(channel);
    EXPECT_THAT(on_channel[channel], ElementsAre(initialized, tab_added, switched));
  }
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::commands

namespace window_manager_plugin::window_manager::commands {
namespace {

// One entry per thread of this process under "/proc/self/task", so this works only where that
// directory exists.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A command that runs as a task, when no thread can be started for it, is answered with the
// reason; the process and the next command go on.
TEST(Commands, ACommandWhoseTaskCannotStartIsAnsweredWithTheReason) {
  CommandFixture f;
  // Makes the next single thread start fail. `add_tab` runs as a task, so it meets the failure,
  // and the answer names the task "command" and the system's reason.
  host::runtime::test_hooks::fail_next_thread_starts(1);
  EXPECT_EQ(answer_text(f.call("tab-a", "add_tab", {{"url", "http://localhost/site/c"}})),
            "error Failed to start task \"command\": Resource temporarily unavailable");
  // The tabs are unchanged because the body never ran.
  EXPECT_THAT(f.tab_ids(), ElementsAre("tab-a", "tab-b"));
  // The hook covered one start only, so the next task starts and the command succeeds.
  auto added = f.call("tab-a", "add_tab", {{"url", "http://localhost/site/c"}});
  EXPECT_TRUE(added.has_value()) << added.error();
}

// Subscriptions cost no thread: a page that subscribes a hundred times leaves the thread
// count where it was, and every subscription gets every event.
TEST(Commands, AHundredSubscriptionsFromOnePageUseNoThreads) {
  CommandFixture f;
  constexpr int kSubscriptions = 100;
  // Counted after the fixture is built, so its own threads are in the baseline.
  const std::size_t before = thread_count();
  for (int i = 1; i <= kSubscriptions; ++i) {
    ASSERT_EQ(answer_text(f.call(f.bar, "subscribe_to_tab_events",
                                 {{"onEvent", "__CHANNEL__:" + std::to_string(i)}})),
              "value null");
  }
  // At most the baseline, not equal, since threads can end meanwhile; subscriptions must not add
  // any.
  EXPECT_LE(thread_count(), before);
  // One switch, so each live subscription should see exactly one activeTabChanged.
  ASSERT_TRUE(f.call("tab-a", "switch_tab", {{"tabId", "tab-b"}}).has_value());
  // Per subscription: its answer, tabsInitialized and activeTabChanged.
  auto received = f.backend().wait_received(f.bar, 3 * kSubscriptions);
  ASSERT_EQ(received.size(), std::size_t{3 * kSubscriptions});
  // Indexed by channel id from 1 to 100; `at` throws on an id outside that range rather than
  // counting it.
  std::vector<int> changes(kSubscriptions + 1, 0);
  for (const auto& item : received) {
    if (item.kind == Kind::Channel && item.value.value("event", "") == "activeTabChanged")
      ++changes.at(item.channel_id);
  }
  for (int i = 1; i <= kSubscriptions; ++i) EXPECT_EQ(changes[i], 1) << "channel " << i;
}

// A subscription whose page is gone ends at the next event instead of living as long as
// the window.
TEST(Commands, ASubscriptionOfAClosedPageIsDropped) {
  CommandFixture f;
  // The window may already have listeners of its own, so counts are taken relative to this
  // baseline.
  const std::size_t listeners = window::TestAccess::tab_event_listeners(*f.window);
  ASSERT_EQ(answer_text(f.call("tab-b", "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:1"}})),
            "value null");
  ASSERT_EQ(answer_text(f.call(f.bar, "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:2"}})),
            "value null");
  EXPECT_EQ(window::TestAccess::tab_event_listeners(*f.window), listeners + 2);
  // Closing "tab-b" ends its page, but the listener count is checked only after the next event.
  ASSERT_EQ(answer_text(f.call("tab-a", "close_tab", {{"tabId", "tab-b"}})), "value null");
  ASSERT_TRUE(f.backend().sync());  // the web view's close is posted to the main thread
  ASSERT_TRUE(f.backend().webview("tab-b")->closed);
  // Switching makes an event: the delivery to "tab-b"'s channel finds the page gone and drops that
  // listener, while the bar's stays, leaving baseline + 1.
  ASSERT_TRUE(f.call("tab-a", "switch_tab", {{"tabId", "tab-a"}}).has_value());
  EXPECT_EQ(window::TestAccess::tab_event_listeners(*f.window), listeners + 1);
}

// A page that reloads and subscribes again keeps one set of subscriptions, not one per load:
// the old document's are dropped when the new one subscribes, before any event, and events
// reach the new document only (each document numbers its channels from 1 again).
TEST(Commands, ReloadingPagesLeaveNoSubscriptionsBehind) {
  CommandFixture f;
  const std::size_t listeners = window::TestAccess::tab_event_listeners(*f.window);
  const std::size_t threads = thread_count();
  constexpr int kLoads = 50;
  // Load 0 subscribes without reloading; every later load reloads the bar first, then subscribes
  // channels 1 and 2.
  for (int load = 0; load < kLoads; ++load) {
    if (load > 0) f.backend().reload(f.bar);
    for (int channel : {1, 2}) {
      ASSERT_EQ(answer_text(f.call(f.bar, "subscribe_to_tab_events",
                                   {{"onEvent", "__CHANNEL__:" + std::to_string(channel)}})),
                "value null");
      // After channel 1 the count is baseline + 1, not + 3, so the previous document's two
      // listeners were already dropped on this document's first subscription.
      ASSERT_EQ(window::TestAccess::tab_event_listeners(*f.window), listeners + channel)
          << "load " << load;
    }
  }
  // Fifty loads of two subscriptions started no threads.
  EXPECT_LE(thread_count(), threads);

  // An event reaches the last document's two channels, once each.
  ASSERT_TRUE(f.backend().sync());
  // Everything already delivered to the bar, so only this switch's deliveries are counted below.
  std::size_t seen = f.backend().received(f.bar).size();
  ASSERT_TRUE(f.call("tab-a", "switch_tab", {{"tabId", "tab-b"}}).has_value());
  ASSERT_TRUE(f.backend().sync());  // deliveries are posted to the main thread
  auto received = f.backend().received(f.bar);
  // Two, one per live channel; none of the 49 earlier documents got anything.
  ASSERT_EQ(received.size(), seen + 2);
  std::vector<std::uint64_t> channels;
  for (std::size_t i = seen; i < received.size(); ++i) {
    EXPECT_EQ(received[i].kind, Kind::Channel);
    EXPECT_EQ(received[i].value.value("event", ""), "activeTabChanged");
    channels.push_back(received[i].channel_id);
  }
  // Unordered, since the two channels' deliveries can arrive in either order.
  EXPECT_THAT(channels, ::testing::UnorderedElementsAre(1u, 2u));

  // Reloaded once more, the page makes a call that is no subscription: the next event finds
  // the old document's channels closed and drops them; the new page gets only its answer.
  f.backend().reload(f.bar);
  // The new document sends `switch_tab` instead of subscribing, so the old channels are not
  // dropped on subscription; the event itself finds them closed.
  ASSERT_TRUE(f.call(f.bar, "switch_tab", {{"tabId", "tab-a"}}).has_value());
  ASSERT_TRUE(f.backend().sync());
  received = f.backend().received(f.bar);
  // The two counted before plus this call's answer; no channel message reached the new document.
  ASSERT_EQ(received.size(), seen + 3);
  EXPECT_EQ(received.back().kind, Kind::Answer);
  // Back at the baseline: both of the old document's listeners were dropped.
  EXPECT_EQ(window::TestAccess::tab_event_listeners(*f.window), listeners);
}

// A navigation the host makes (here asked for by the page itself) ends the page's
// subscriptions as a reload does.
TEST(Commands, ANavigatedPageLosesItsSubscriptions) {
  CommandFixture f;
  const std::size_t listeners = window::TestAccess::tab_event_listeners(*f.window);
  ASSERT_EQ(answer_text(f.call("tab-b", "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:1"}})),
            "value null");
  // "tab-b" asks the host to load another URL, which ends its document as a reload would.
  ASSERT_EQ(answer_text(f.call("tab-b", "navigate", {{"url", "http://localhost/site/d"}})),
            "value null");
  ASSERT_EQ(answer_text(f.call(f.bar, "subscribe_to_tab_events", {{"onEvent", "__CHANNEL__:1"}})),
            "value null");
  // Only the bar's subscription is left; "tab-b"'s ended with its navigation.
  EXPECT_EQ(window::TestAccess::tab_event_listeners(*f.window), listeners + 1);
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::commands
