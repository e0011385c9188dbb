/*
 * Tests for ManagedWindow: building it, switching, adding and closing tabs, snapshots,
 * subscriptions, event forwarding, layout tracking and teardown. WindowFixture runs a headless
 * host and owns a bounded global event channel holding 100 events. It also counts calls to the
 * window's close callback and creates a "keeper" native window so the event loop outlives the
 * managed windows. TestAccess hooks read the internal tab order, layout state and tab event
 * stream, and can make locks unusable to reach error paths. Host work is posted and runs later, so
 * most checks call backend().sync() before reading web view or window flags.
 */
#include "plugin/window_manager/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "support/log.h"
#include "testing/host/host_runner.h"
#include "testing/window_manager/test_access.h"

namespace window_manager_plugin::window_manager::window {
namespace {

using host::runtime::mpsc::Receiver;
using models::GlobalEvent;
using models::TabConfig;
using models::TabEvent;
using models::WindowConfig;
using testing::ElementsAre;
using testing::IsEmpty;

// has_line matches lines ending in "[<target>][<LEVEL>] <message>", so whatever the logger puts
// before that is ignored.
constexpr char kTarget[] = "window_manager_plugin::window_manager::window";

// Dereferences the parse result without checking, so every text passed here must be a valid URL.
Url url(std::string_view text) { return *Url::parse(text); }

// These helpers build TabEvent values for direct comparison with what the tab stream or a
// subscription yields.
TabEvent added(std::string id, std::string_view u) {
  return {TabEvent::TabAdded{std::move(id), url(u)}};
}
TabEvent closed(std::string id) { return {TabEvent::TabClosed{std::move(id)}}; }
TabEvent active(std::string id) { return {TabEvent::ActiveTabChanged{std::move(id)}}; }

bool has_line(const support::log::Capture& log, std::string_view level,
              const std::string& message) {
  const std::string wanted =
      std::string("[") + kTarget + "][" + std::string(level) + "] " + message;
  for (const auto& line : log.lines())
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0)
      return true;
  return false;
}

// Returns the next value, or nullopt if none arrives within the wait (5 s by default) or the
// channel reports anything else, such as being closed.
template <typename T>
std::optional<T> recv_within(Receiver<T>& rx,
                             std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto next = rx.recv_until(std::chrono::steady_clock::now() + wait);
  if (auto* value = std::get_if<T>(&next)) return std::move(*value);
  return std::nullopt;
}

struct WindowFixture : testing::Test {
  // A capacity of 100 matters: the full-channel tests fill it with exactly 100 events.
  WindowFixture() : global(host::runtime::mpsc::bounded<GlobalEvent>(100)) {
    // A native window of the test's own, so that destroying managed windows never ends the loop.
    EXPECT_TRUE(app().create_window({.label = "keeper"}).has_value());
  }

  const host::AppHandle& app() { return *runner.app(); }
  host::headless::HeadlessBackend& backend() { return runner.backend(); }

  // A window `id` with tabs of these ids (URLs http://localhost/<id>/), `active_id` active.
  static WindowConfig config(std::string id, std::vector<std::string> tab_ids,
                             std::string active_id) {
    // The URL given to create is not kept: the first tab is overwritten and other_tabs is cleared
    // below. tab_ids must not be empty, since its first entry is read unchecked.
    auto c = WindowConfig::create(url("http://localhost/unused/"));
    c.id = std::move(id);
    c.layout.active_tab_id = std::move(active_id);
    c.first_tab = TabConfig{tab_ids[0], url("http://localhost/" + tab_ids[0] + "/")};
    c.other_tabs.clear();
    for (std::size_t i = 1; i < tab_ids.size(); ++i)
      c.other_tabs.push_back(TabConfig{tab_ids[i], url("http://localhost/" + tab_ids[i] + "/")});
    return c;
  }

  std::shared_ptr<ManagedWindow> make(WindowConfig c, std::uint16_t port = 0) {
    auto w = ManagedWindow::create(app(), std::move(c), url("http://localhost/vesk-zarn-menu/"),
                                   url("http://localhost/vesk-zarn-bezel/"), port, global.first,
                                   on_close);
    EXPECT_TRUE(w.has_value()) << w.error();
    EXPECT_TRUE(backend().sync());  // the window-event handler is registered
    return w ? *w : nullptr;
  }

  // Syncs first so pending show and hide calls have run, and returns false if the sync fails. The
  // web view must exist, because its lookup is dereferenced.
  bool visible(const std::string& webview) {
    return backend().sync() && backend().webview(webview)->visible;
  }

  std::optional<GlobalEvent> next_global() { return recv_within(global.second); }

  testing_host::HostRunner runner{host::Builder(), testing_host::test_context()};
  std::pair<GlobalEventSender, Receiver<GlobalEvent>> global;
  // Atomic because the callback runs from window-event handling on the host side while the test
  // thread reads it.
  std::atomic<int> close_calls = 0;
  std::shared_ptr<CloseCallback> on_close =
      std::make_shared<CloseCallback>([this] { ++close_calls; });
};

// Non-blocking: it collects whatever is queued and stops at the first empty read.
std::vector<TabEvent> drain(host::runtime::broadcast::Receiver<TabEvent>& stream) {
  std::vector<TabEvent> out;
  while (auto next = stream.try_recv()) out.push_back(std::get<TabEvent>(*next));
  return out;
}

TEST_F(WindowFixture, BuildsTabsAndTabBarSkippingATabThatCannotBeCreated) {
  support::log::Capture log;
  auto c = config("w", {"a", "b", "c"}, "b");
  // With a non-zero port, about:blank cannot take the port, so tab "b" fails while "a" and "c" are
  // built.
  c.other_tabs[0].url = url("about:blank");  // cannot take the local server port
  auto w = make(c, 4321);
  ASSERT_TRUE(w);

  EXPECT_THAT(TestAccess::tab_ids(*w), ElementsAre("a", "c"));
  // The configured active id is kept even though no tab with that id exists.
  EXPECT_EQ(TestAccess::state(*w).active_tab_id, "b");
  EXPECT_TRUE(
      has_line(log, "WARN",
               "Failed to create tab b: Tab error: Failed to set port 4321 for URL 'about:blank'"));
  EXPECT_TRUE(has_line(log, "DEBUG", "Creating window: w"));
  EXPECT_TRUE(
      has_line(log, "DEBUG", "Parsed bezel URL: http://localhost:4321/vesk-zarn-bezel/ 4321"));

  // Web views in stacking order: the surviving tabs, then the tab bar on top.
  auto views = backend().webviews_of("w");
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].label, "a");
  EXPECT_EQ(views[1].label, "c");
  EXPECT_EQ(views[2].label, w->tab_bar().label()) << "the tab bar is on top";
  EXPECT_TRUE(is_uuid_v4(views[2].label)) << views[2].label;
  EXPECT_EQ(views[2].url, "http://localhost:4321/vesk-zarn-bezel/");
  EXPECT_TRUE(views[2].init_scripts.empty());
  // The bar spans the window's logical width at 40 units high; 1280x720 at (100, 100) is the
  // default layout.
  EXPECT_EQ(views[2].rect, (host::LogicalRect{{0, 0}, {1280, 40}}));
  // The active tab could not be built: the topmost tab stays visible, alone, below the bar.
  EXPECT_FALSE(views[0].visible);
  EXPECT_TRUE(views[1].visible);
  EXPECT_TRUE(views[2].visible);

  auto native = backend().window("w");
  ASSERT_TRUE(native.has_value());
  EXPECT_EQ(native->options.title, "w");
  EXPECT_TRUE(native->options.title_hidden && native->options.overlay_title_bar &&
              native->options.decorations);
  EXPECT_EQ(native->options.inner_size, (host::LogicalSize{1280, 720}));
  EXPECT_EQ(native->options.position, (host::LogicalPosition{100, 100}));
  EXPECT_TRUE(native->visible);
}

// Reuses the keeper's label so building the native window fails.
TEST_F(WindowFixture, CreationFailsWithTheHostErrorWhenTheNativeWindowCannotBeBuilt) {
  auto taken = config("keeper", {"a"}, "a");
  auto w = ManagedWindow::create(app(), taken, url("http://localhost/m/"),
                                 url("http://localhost/b/"), 0, global.first, on_close);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(),
            error::Error::host(host::Error{"a window with label `keeper` already exists"}));
  // The native window is built before any tab, so after that failure no tab web view exists.
  EXPECT_FALSE(backend().webview("a").has_value());
}

TEST_F(WindowFixture, TabBarWidthIsCutWhileTabWidthIsRounded) {
  struct Case {
    std::uint32_t physical_width;
    std::string configured_url;
    double bar_width;
    double tab_width;
    std::string bar_url;
  };
  // Each case uses a scale factor of 2 and a physical height of 1440, which is 720 logical. A
  // width of 2561 is 1280.5 logical: the bar truncates it to 1280, while the tab rounds it to
  // 1281. The tab starts at y 40 and gets the remaining 720 - 40 = 680 units of height.
  const Case cases[] = {
      {2560, "http://localhost/vesk-zarn-bezel/", 1280, 1280,
       "http://localhost:4321/vesk-zarn-bezel/"},
      {2561, "http://localhost/vesk-zarn-bezel/", 1280, 1281,
       "http://localhost:4321/vesk-zarn-bezel/"},
      {2561, "about:blank", 1280, 1281, "about:blank"},  // no port possible: kept as configured
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = "native-" + std::to_string(n++);
    SCOPED_TRACE(label);
    auto native = app().create_window({.label = label});
    ASSERT_TRUE(native.has_value());
    backend().set_scale_factor(label, 2.0);
    backend().set_inner_size(label, {c.physical_width, 1440});
    // The port 4321 is written into the http bar URL, while about:blank keeps its configured text.
    auto bar = TestAccess::create_tabs_webviews(4321, *native, url(c.configured_url));
    ASSERT_TRUE(bar.has_value()) << bar.error();
    EXPECT_EQ(backend().webview(bar->label())->rect,
              (host::LogicalRect{{0, 0}, {c.bar_width, 40}}));
    EXPECT_EQ(backend().webview(bar->label())->url, c.bar_url);
    auto tab = tab::Tab::create(*native, url("http://localhost/m/"),
                                TabConfig::create(url("http://localhost/")),
                                host::runtime::broadcast::channel<TabEvent>(1).first, 0);
    ASSERT_TRUE(tab.has_value());
    EXPECT_EQ(backend().webview((*tab)->id())->rect,
              (host::LogicalRect{{0, 40}, {c.tab_width, 680}}));
  }
}

// Exactly the active tab's web view is visible once the window is built, and after every
// switch, addition and closing.
TEST_F(WindowFixture, OnlyTheActiveTabIsVisible) {
  auto w = make(config("w", {"a", "b", "c"}, "b"));
  auto visible_tabs = [&] {
    std::vector<std::string> out;
    for (const auto& id : TestAccess::tab_ids(*w))
      if (visible(id)) out.push_back(id);
    return out;
  };
  EXPECT_THAT(visible_tabs(), ElementsAre("b"));
  EXPECT_TRUE(visible(w->tab_bar().label()));
  // The tab on show is made first, so its page loads ahead of the hidden ones; the tab
  // order stays as configured.
  std::vector<std::string> stacked;
  for (const auto& v : backend().webviews_of("w")) stacked.push_back(v.label);
  EXPECT_THAT(stacked, ElementsAre("b", "a", "c", w->tab_bar().label()));
  EXPECT_THAT(TestAccess::tab_ids(*w), ElementsAre("a", "b", "c"));
  // "c" is visited twice, so a switch away from and back to a tab also leaves only it visible.
  for (const std::string id : {"a", "c", "b", "c"}) {
    ASSERT_TRUE(w->switch_tab(id).has_value());
    EXPECT_THAT(visible_tabs(), ElementsAre(id));
  }
  // Adding a tab also switches to it.
  ASSERT_TRUE(w->add_tab(TabConfig{"d", url("http://localhost/d/")}).has_value());
  EXPECT_THAT(visible_tabs(), ElementsAre("d"));
  ASSERT_TRUE(w->close_tab("b").has_value());  // not the active one
  EXPECT_THAT(visible_tabs(), ElementsAre("d"));
  ASSERT_TRUE(w->close_tab("d").has_value());  // the active one: its left neighbour follows
  EXPECT_THAT(visible_tabs(), ElementsAre("c"));
}

TEST_F(WindowFixture, AddTabAppendsAnnouncesAndSwitches) {
  auto w = make(config("w", {"a", "b"}, "a"));
  auto stream = TestAccess::stream(*w);
  auto id = w->add_tab(TabConfig{"c", url("http://localhost/c/")});
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, "c");
  // Adding emits TabAdded and then ActiveTabChanged, in that order.
  EXPECT_THAT(drain(stream), ElementsAre(added("c", "http://localhost/c/"), active("c")));
  EXPECT_THAT(TestAccess::tab_ids(*w), ElementsAre("a", "b", "c"));
  EXPECT_FALSE(visible("a"));
  EXPECT_TRUE(visible("c"));
  EXPECT_EQ(TestAccess::state(*w).active_tab_id, "c");

  auto refused = w->add_tab(TabConfig{"d", url("about:blank")});
  ASSERT_TRUE(refused.has_value()) << "port 0 loads about:blank as it is";
  auto w2 = make(config("w2", {"x"}, "x"), 4321);
  auto stream2 = TestAccess::stream(*w2);
  // With port 4321 the about:blank tab fails before insertion: the tab list is unchanged and
  // nothing is announced.
  auto failed = w2->add_tab(TabConfig{"y", url("about:blank")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "Tab error: Failed to set port 4321 for URL 'about:blank'");
  EXPECT_THAT(TestAccess::tab_ids(*w2), ElementsAre("x"));
  EXPECT_THAT(drain(stream2), IsEmpty());
}

TEST_F(WindowFixture, SwitchToAnUnknownIdHidesTheOldTabAndShowsNothing) {
  auto w = make(config("w", {"a", "b"}, "a"));
  auto stream = TestAccess::stream(*w);
  // An unknown id is still recorded and announced; the old tab is hidden and nothing is shown.
  ASSERT_TRUE(w->switch_tab("nope").has_value());
  EXPECT_EQ(TestAccess::state(*w).active_tab_id, "nope");
  EXPECT_FALSE(visible("a"));
  EXPECT_FALSE(visible("b"));
  EXPECT_THAT(drain(stream), ElementsAre(active("nope")));

  ASSERT_TRUE(w->switch_tab("b").has_value());
  ASSERT_TRUE(
      w->switch_tab("b").has_value());  // switching to the active tab hides and shows it again
  EXPECT_TRUE(visible("b"));
  EXPECT_THAT(drain(stream), ElementsAre(active("b"), active("b")));
}

TEST_F(WindowFixture, CloseTabOfThreeTabs) {
  struct Case {
    std::string active;
    std::string closing;
    std::vector<std::string> left;
    std::string new_active;
    std::vector<TabEvent> events;
  };
  // Closing a tab that is not active removes it and emits only TabClosed. Closing the active tab
  // moves to its left neighbour, or to the right one when it was leftmost ("a" goes to "b"), and
  // also emits ActiveTabChanged. An unknown id is still announced as closed. If the active id is
  // unknown too, the same id is re-announced as active.
  const std::vector<Case> cases = {
      {"a", "a", {"b", "c"}, "b", {closed("a"), active("b")}},
      {"a", "b", {"a", "c"}, "a", {closed("b")}},
      {"a", "c", {"a", "b"}, "a", {closed("c")}},
      {"b", "a", {"b", "c"}, "b", {closed("a")}},
      {"b", "b", {"a", "c"}, "a", {closed("b"), active("a")}},
      {"b", "c", {"a", "b"}, "b", {closed("c")}},
      {"c", "a", {"b", "c"}, "c", {closed("a")}},
      {"c", "b", {"a", "c"}, "c", {closed("b")}},
      {"c", "c", {"a", "b"}, "b", {closed("c"), active("b")}},
      {"a", "zz", {"a", "b", "c"}, "a", {closed("zz")}},
      {"zz", "zz", {"a", "b", "c"}, "zz", {closed("zz"), active("zz")}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("active " + c.active + ", closing " + c.closing);
    const std::string p = std::to_string(n++) + "-";  // web view labels are unique in the app
    auto w = make(config("w" + p, {p + "a", p + "b", p + "c"}, p + c.active));
    // When the active id is "zz", no web view by that name exists.
    ASSERT_TRUE(backend().webview(p + c.active).has_value() || c.active == "zz");
    auto stream = TestAccess::stream(*w);
    ASSERT_TRUE(w->close_tab(p + c.closing).has_value());

    std::vector<std::string> left;
    for (const auto& id : c.left) left.push_back(p + id);
    EXPECT_EQ(TestAccess::tab_ids(*w), left);
    EXPECT_EQ(TestAccess::state(*w).active_tab_id, p + c.new_active);
    std::vector<TabEvent> events;
    // Each expected event gets the case prefix. Each requires-clause checks whether the variant
    // alternative has that field, so only existing id fields are rewritten.
    for (auto e : c.events) {
      std::visit(
          [&](auto& v) {
            if constexpr (requires { v.tab_id; }) v.tab_id = p + v.tab_id;
            if constexpr (requires { v.active_tab_id; }) v.active_tab_id = p + v.active_tab_id;
          },
          e.value);
      events.push_back(e);
    }
    EXPECT_EQ(drain(stream), events);
    ASSERT_TRUE(backend().sync());
    if (c.closing != "zz") {
      EXPECT_TRUE(backend().webview(p + c.closing)->closed);
    }
    if (c.new_active != "zz") {
      EXPECT_TRUE(visible(p + c.new_active));
    }
    // Closing while more than one tab remains never calls the window's close callback.
    EXPECT_EQ(close_calls, 0);
  }
}

TEST_F(WindowFixture, TheLastTabIsNeverClosedAndAnEmptyActiveIdClosesTheWindow) {
  support::log::Capture log;
  auto w = make(config("w", {"a", "b", "c"}, "b"));
  ASSERT_TRUE(w->close_tab("b").has_value());
  ASSERT_TRUE(w->close_tab("a").has_value());
  EXPECT_EQ(close_calls, 0);
  auto stream = TestAccess::stream(*w);
  // With a single tab, close_tab calls the close callback whatever id it gets; the tab stays and
  // no event is emitted.
  ASSERT_TRUE(w->close_tab("somebody-else").has_value());  // whatever the id
  EXPECT_EQ(close_calls, 1);
  EXPECT_THAT(TestAccess::tab_ids(*w), ElementsAre("c"));
  EXPECT_THAT(drain(stream), IsEmpty());
  EXPECT_TRUE(has_line(log, "DEBUG", "Closing last tab"));

  auto w2 = make(config("w2", {"x", "y", "z"}, "x"));
  auto stream2 = TestAccess::stream(*w2);
  // After switching to an empty active id, closing any tab removes that tab and also calls the
  // close callback, which makes the count 2.
  ASSERT_TRUE(w2->switch_tab("").has_value());
  ASSERT_TRUE(w2->close_tab("y").has_value());
  EXPECT_EQ(close_calls, 2);
  EXPECT_THAT(TestAccess::tab_ids(*w2), ElementsAre("x", "z"));
  EXPECT_THAT(drain(stream2), ElementsAre(active(""), closed("y")));
}

TEST_F(WindowFixture, WithTabRunsTheOperationUnderTheMapLock) {
  auto w = make(config("w", {"a", "b"}, "a"));
  // with_tab returns the operation's result wrapped in an expected; when the operation itself
  // returns an expected, the two levels are checked separately.
  auto label = w->with_tab("b", [](tab::Tab& t) { return t.webview().label(); });
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(*label, "b");

  // update_url rejects the ftp URL with a TabError, which shows up at the inner level.
  auto inner = w->with_tab("a", [](tab::Tab& t) { return t.update_url(url("ftp://x/")); });
  ASSERT_TRUE(inner.has_value()) << "the tab was found";
  ASSERT_FALSE(inner->has_value()) << "the operation failed";
  EXPECT_EQ(inner->error().kind(), error::Error::Kind::TabError);

  // An unknown id fails at the outer level with "Tab not found".
  auto missing = w->with_tab("nope", [](tab::Tab&) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Tab not found: nope");
}

TEST_F(WindowFixture, SnapshotSkipsTabsWhoseUrlCannotBeRead) {
  auto c = config("w", {"a", "b", "c"}, "c");
  c.layout.x = -20;
  c.layout.maximized = true;
  auto w = make(c, 4321);
  // Tab "b"'s URL lock becomes unusable, so the snapshot leaves "b" out instead of failing.
  ASSERT_TRUE(w->with_tab("b", [](tab::Tab& t) {
                 tab::TestAccess::make_url_lock_unusable(t);
               }).has_value());
  ASSERT_TRUE(w->with_tab("c", [](tab::Tab& t) {
                 return t.update_url(url("https://elsewhere.example/"));
               }).has_value());
  auto snapshot = w->get_state();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // Layout values come from the config (x -20, maximized) and the defaults (1280x720, y 100). Tab
  // "c" reports its updated URL.
  EXPECT_EQ(*snapshot,
            (models::WindowSnapshot{.id = "w",
                                    .layout = {.active_tab_id = "c",
                                               .width = 1280,
                                               .height = 720,
                                               .x = -20,
                                               .y = 100,
                                               .maximized = true,
                                               .visible = true,
                                               .fullscreen = false},
                                    .tabs = {{"a", url("http://localhost/a/")},
                                             {"c", url("https://elsewhere.example/")}}}));
}

TEST_F(WindowFixture, UnusableLayoutLock) {
  auto w = make(config("w", {"a", "b"}, "a"));
  TestAccess::make_state_unusable(*w);
  auto stream = TestAccess::stream(*w);
  const auto state_error = error::Error::lock_error("state");

  // Every one of these calls fails with the state lock error, and none of them changes the tabs or
  // emits an event.
  EXPECT_EQ(w->switch_tab("b").error(), state_error);
  EXPECT_EQ(w->close_tab("b").error(), state_error);
  EXPECT_EQ(w->get_state().error().text(), "State error: Failed to lock state");
  EXPECT_EQ(w->subscribe_tab_events().error(), state_error);
  EXPECT_THAT(TestAccess::tab_ids(*w), ElementsAre("a", "b"));
  EXPECT_THAT(drain(stream), IsEmpty());

  // add_tab inserts and announces the tab before its switch fails; the tab stays.
  EXPECT_EQ(w->add_tab(TabConfig{"c", url("http://localhost/c/")}).error(), state_error);
  EXPECT_THAT(TestAccess::tab_ids(*w), ElementsAre("a", "b", "c"));
  EXPECT_THAT(drain(stream), ElementsAre(added("c", "http://localhost/c/")));
}

TEST_F(WindowFixture, UnusableTabMapLock) {
  auto w = make(config("w", {"a", "b"}, "a"));
  TestAccess::make_tabs_unusable(*w);
  auto stream = TestAccess::stream(*w);
  const auto tabs_error = error::Error::lock_error("tabs");

  // The new tab's web view is built before the tab map lock fails, and it is then closed.
  EXPECT_EQ(w->add_tab(TabConfig{"c", url("http://localhost/c/")}).error(), tabs_error);
  ASSERT_TRUE(backend().sync());
  EXPECT_TRUE(backend().webview("c")->closed) << "the new tab is dropped";
  EXPECT_EQ(w->close_tab("b").error(), tabs_error);
  EXPECT_EQ(w->with_tab("a", [](tab::Tab&) {}).error(), tabs_error);
  EXPECT_EQ(w->get_state().error(), tabs_error);
  // The subscription wraps the tab map failure in a state error.
  EXPECT_EQ(w->subscribe_tab_events().error().text(),
            "State error: Failed to get tabs: Lock error: tabs");
  EXPECT_THAT(drain(stream), IsEmpty());

  // switch_tab skips hiding and showing but records the switch and announces it.
  ASSERT_TRUE(w->switch_tab("b").has_value());
  EXPECT_EQ(TestAccess::state(*w).active_tab_id, "b");
  // Hiding was skipped, so "a" is still visible although "b" is now the recorded active tab.
  EXPECT_TRUE(visible("a"));
  EXPECT_THAT(drain(stream), ElementsAre(active("b")));

  // Dropping the window leaves the map alone but still destroys the native window.
  w.reset();
  ASSERT_TRUE(backend().sync());
  // Two syncs are needed because the destroy message is posted from the main thread during the
  // first one.
  ASSERT_TRUE(backend().sync());
  EXPECT_TRUE(backend().window("w")->destroyed);
}

TEST_F(WindowFixture, SubscriptionStartsWithTheTabListThenFollowsTheStream) {
  auto w = make(config("w", {"a", "b"}, "b"));
  ASSERT_TRUE(w->with_tab("a", [](tab::Tab& t) {
                 return t.update_url(url("http://localhost/a/moved"));
               }).has_value());
  // Each subscription's first message is the tab list and active id at the moment it subscribes.
  auto first = w->subscribe_tab_events();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(w->with_tab("b", [](tab::Tab& t) {
                 tab::TestAccess::make_url_lock_unusable(t);
               }).has_value());
  // This subscription is taken after "b"'s URL lock was made unusable, so its list reports "b" at
  // about:blank.
  auto second = w->subscribe_tab_events();
  ASSERT_TRUE(second.has_value());

  ASSERT_TRUE(w->add_tab(TabConfig{"c", url("http://localhost/c/")}).has_value());

  EXPECT_EQ(
      recv_within(*first),
      (TabEvent{TabEvent::TabsInitialized{
          {{"a", url("http://localhost/a/moved")}, {"b", url("http://localhost/b/")}}, "b"}}));
  EXPECT_EQ(recv_within(*second),
            (TabEvent{TabEvent::TabsInitialized{
                {{"a", url("http://localhost/a/moved")}, {"b", url("about:blank")}}, "b"}}));
  // Both subscribers then receive the same live events, in the same order.
  for (auto* rx : {&*first, &*second}) {
    EXPECT_EQ(recv_within(*rx), added("c", "http://localhost/c/"));
    EXPECT_EQ(recv_within(*rx), active("c"));
  }

  // With the window and its tabs gone the stream closes: each queue ends after what it holds.
  ASSERT_TRUE(w->close_tab("a").has_value());
  w.reset();
  for (auto* rx : {&*first, &*second}) {
    EXPECT_EQ(recv_within(*rx), closed("a"));
    auto end = rx->recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(std::holds_alternative<host::runtime::mpsc::Closed>(end));
  }
}

TEST_F(WindowFixture, ForwarderTurnsTabEventsIntoGlobalEvents) {
  auto w = make(config("w", {"a", "b", "c"}, "a"));
  // Switching to "b" and then closing it makes its left neighbour "a" active, which is forwarded
  // as a separate ActiveTabChanged.
  ASSERT_TRUE(w->switch_tab("b").has_value());
  ASSERT_TRUE(w->close_tab("b").has_value());
  ASSERT_TRUE(w->with_tab("a", [](tab::Tab& t) {
                 return t.update_url(url("http://localhost/a/2"));
               }).has_value());
  ASSERT_TRUE(w->add_tab(TabConfig{"d", url("http://localhost/d/")}).has_value());
  auto subscription = w->subscribe_tab_events();  // its first message stays with the subscription
  // An unknown id is still forwarded as TabClosed.
  ASSERT_TRUE(w->close_tab("zz").has_value());

  const std::vector<GlobalEvent> expected = {
      {GlobalEvent::ActiveTabChanged{"w", "b"}},
      {GlobalEvent::TabClosed{"w", "b"}},
      {GlobalEvent::ActiveTabChanged{"w", "a"}},
      {GlobalEvent::UrlChanged{"w", "a", url("http://localhost/a/2")}},
      {GlobalEvent::TabAdded{"w", "d", url("http://localhost/d/")}},
      {GlobalEvent::ActiveTabChanged{"w", "d"}},
      {GlobalEvent::TabClosed{"w", "zz"}},
  };
  for (const auto& e : expected) EXPECT_EQ(next_global(), e);
  // Nothing beyond these seven arrives, so the subscription's TabsInitialized never reached the
  // global channel.
  EXPECT_FALSE(global.second.try_recv().has_value());
}

// The forwarder runs on the thread that changed the tabs, so it never waits for room on a
// full global channel: what the full channel cannot take is covered by the save its
// queued events lead to (the layout is read when saving). Once there is room it goes on.
TEST_F(WindowFixture, ForwarderNeverWaitsForAFullChannelAndGoesOn) {
  auto w = make(config("w", {"a", "b"}, "a"));
  // Fills the channel to its capacity of 100.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(global.first.try_send(GlobalEvent{GlobalEvent::WindowAdded{"filler"}}).has_value());
  constexpr int kBurst = 350;
  // Each switch emits an event the full channel cannot take. The event is dropped, and the switch
  // still succeeds and returns at once.
  for (int i = 0; i < kBurst; ++i)
    ASSERT_TRUE(w->switch_tab("burst-" + std::to_string(i)).has_value());

  // Only the fillers are queued, so none of the 350 burst events got through.
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(next_global(), (GlobalEvent{GlobalEvent::WindowAdded{"filler"}}));
  EXPECT_FALSE(global.second.try_recv().has_value());
  // Once the channel has room again, forwarding goes on with the next event.
  ASSERT_TRUE(w->switch_tab("after").has_value());
  EXPECT_EQ(next_global(), (GlobalEvent{GlobalEvent::ActiveTabChanged{"w", "after"}}));
  EXPECT_EQ(TestAccess::state(*w).active_tab_id, "after");
}

TEST_F(WindowFixture, MovesAndResizesUpdateTheLayoutInLogicalUnits) {
  backend().set_default_scale_factor(2.0);
  auto w = make(config("w", {"a", "b"}, "a"));
  const std::string bar = w->tab_bar().label();

  // Physical positions are halved and truncated toward zero: 301 / 2 = 150.5 becomes 150, and -3 /
  // 2 = -1.5 becomes -1.
  backend().inject_moved("w", {301, -3});
  ASSERT_TRUE(backend().sync());
  EXPECT_EQ(std::make_pair(TestAccess::state(*w).x, TestAccess::state(*w).y),
            std::make_pair(150, -1));
  EXPECT_EQ(next_global(), (GlobalEvent{GlobalEvent::WindowMoved{"w"}}));

  support::log::Capture log;
  // 2561x1441 becomes 1281x721 logical. The bar and tabs take that width, and each tab gets 721 -
  // 40 = 681 units of height.
  backend().inject_resized("w", {2561, 1441});
  ASSERT_TRUE(backend().sync());
  EXPECT_EQ(std::make_pair(TestAccess::state(*w).width, TestAccess::state(*w).height),
            std::make_pair(1281u, 721u));
  EXPECT_EQ(backend().webview(bar)->rect, (host::LogicalRect{{0, 0}, {1281, 40}}));
  for (const char* tab : {"a", "b"})
    EXPECT_EQ(backend().webview(tab)->rect, (host::LogicalRect{{0, 40}, {1281, 681}}));
  EXPECT_EQ(next_global(), (GlobalEvent{GlobalEvent::WindowResized{"w"}}));
  // The log line reports the physical size, not the logical one.
  EXPECT_TRUE(has_line(log, "DEBUG", "Window w resized to 2561x1441"));

  backend().inject_resized("w", {1000, 60});  // 30 logical units high
  ASSERT_TRUE(backend().sync());
  // At 30 logical units high, the tab's height of 30 - 40 is clamped to 0, while the layout
  // records the full 30.
  EXPECT_EQ(backend().webview(bar)->rect, (host::LogicalRect{{0, 0}, {500, 40}}));
  EXPECT_EQ(backend().webview("a")->rect, (host::LogicalRect{{0, 40}, {500, 0}}));
  EXPECT_EQ(TestAccess::state(*w).height, 30u);
}

TEST_F(WindowFixture, EventsTheFullChannelCannotTakeAreDroppedButTheLayoutIsKept) {
  auto w = make(config("w", {"a"}, "a"));
  // With the channel full, the move and resize events are dropped, but the layout still records
  // the last position and size.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(global.first.try_send(GlobalEvent{GlobalEvent::WindowAdded{"filler"}}).has_value());
  backend().inject_moved("w", {10, 20});
  backend().inject_moved("w", {30, 40});
  backend().inject_resized("w", {900, 700});
  ASSERT_TRUE(backend().sync());
  EXPECT_EQ(std::make_pair(TestAccess::state(*w).x, TestAccess::state(*w).y),
            std::make_pair(30, 40));
  EXPECT_EQ(TestAccess::state(*w).width, 900u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(global.second.try_recv(), (GlobalEvent{GlobalEvent::WindowAdded{"filler"}}));
  EXPECT_FALSE(global.second.try_recv().has_value());
}

TEST_F(WindowFixture, CloseRequestCallsTheCallbackAndKeepsTheWindow) {
  support::log::Capture log;
  auto w = make(config("w", {"a"}, "a"));
  // A close request only calls the callback; the window stays registered and is not destroyed.
  backend().inject_close_requested("w");
  ASSERT_TRUE(backend().sync());
  EXPECT_EQ(close_calls, 1);
  EXPECT_FALSE(backend().window("w")->destroyed);
  EXPECT_TRUE(app().get_window("w").has_value());
  EXPECT_TRUE(has_line(log, "DEBUG", "Window w close requested"));
}

TEST_F(WindowFixture, DroppingTheWindowClosesItsTabsAndDestroysIt) {
  auto w = make(config("w", {"a", "b"}, "a"));
  const std::string bar = w->tab_bar().label();
  support::log::Capture log;
  // Dropping the last handle closes each tab web view and destroys the native window.
  w.reset();
  ASSERT_TRUE(backend().sync());
  ASSERT_TRUE(backend().sync());  // the destroy message is posted from the main thread
  EXPECT_TRUE(backend().window("w")->destroyed);
  EXPECT_TRUE(backend().webview("a")->closed);
  EXPECT_TRUE(backend().webview("b")->closed);
  EXPECT_TRUE(has_line(log, "DEBUG", "Dropping ManagedWindow: w"));
  EXPECT_FALSE(app().get_window("w").has_value());

  auto late = make(config("late", {"l"}, "l"));
  // Once the runner is stopped, dropping the window cannot reach the event loop. The window and
  // its tab each log a warning.
  ASSERT_TRUE(runner.stop().has_value());
  late.reset();
  EXPECT_TRUE(has_line(log, "WARN", "Failed to close window late: the event loop is not running"));
  EXPECT_THAT(
      log.messages("window_manager_plugin::window_manager::tab"),
      testing::Contains("Failed to close webview for tab l: the event loop is not running"));
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::window
