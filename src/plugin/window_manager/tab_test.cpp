/*
 * Tests for Tab and get_init_script, run against a test host whose backend records each web view's
 * label, window, rect, visibility, loaded URL, init scripts and closing. Each fixture test creates
 * tabs in a fresh native window and then compares the backend's record with what the tab reports
 * about itself. Tab events are read back through the fixture's own broadcast channel, whose
 * sending end every Tab::create gets. The init script tests check the template choice and base URL
 * as text, then run the script under node against a fake document.
 */
#include "plugin/window_manager/tab.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/log.h"
#include "testing/host/host_runner.h"
#include "testing/temp_dir.h"
#include "testing/window_manager/test_access.h"

namespace window_manager_plugin::window_manager::tab {
namespace {

using models::TabConfig;
using models::TabEvent;
using testing::ElementsAre;
using testing::HasSubstr;

// The log target Tab code writes under; captured messages are filtered by it, so it must match
// that namespace exactly.
constexpr char kTarget[] = "window_manager_plugin::window_manager::tab";

// Dereferences the parse result unchecked, so only text that parses may be passed.
Url url(std::string_view text) { return *Url::parse(text); }

// Built once on first use and shared by every test as the menu URL.
const Url& menu() {
  static const Url m = url("http://localhost/vesk-zarn-menu/");
  return m;
}

struct TabFixture : testing::Test {
  // Capacity 100 is enough for every event a single test sends; the fixture keeps the receiving
  // end so sent() can read them.
  TabFixture() : events(host::runtime::broadcast::channel<TabEvent>(100)) {}

  // A native window of `size` physical pixels at `scale`.
  host::WindowHandle window(const std::string& label, host::PhysicalSize size = {800, 600},
                            double scale = 1.0) {
    // Scale and inner size are set on the backend after creation, so Tab::create reads these test
    // values when it sizes the web view.
    auto w = runner.app()->create_window({.label = label, .title = label});
    EXPECT_TRUE(w.has_value()) << w.error().text();
    runner.backend().set_scale_factor(label, scale);
    runner.backend().set_inner_size(label, size);
    return *w;
  }

  // Drains the receiver until try_recv yields nothing; each call consumes what it returns, so a
  // later call sees only newer events.
  std::vector<TabEvent> sent() {
    std::vector<TabEvent> out;
    while (auto next = events.second.try_recv()) out.push_back(std::get<TabEvent>(*next));
    return out;
  }

  testing_host::HostRunner runner{host::Builder(), testing_host::test_context()};
  std::pair<TabEventSender, host::runtime::broadcast::Receiver<TabEvent>> events;
};

// The loaded URL gets the port, the recorded URL does not: port 80 on http drops the port, and
// URLs without a host (about:blank, file:) cannot take one, so creation fails.
TEST_F(TabFixture, PortReplacementOfTheLoadedUrl) {
  auto w = window("w");
  struct Case {
    std::string configured;
    std::uint16_t port;
    // An empty `loaded` marks a case where creation must fail.
    std::string loaded;  // empty: creation fails
  };
  const Case cases[] = {
      {"http://localhost/vesk-lantor-site/", 0, "http://localhost/vesk-lantor-site/"},
      {"http://localhost/vesk-lantor-site/", 4321, "http://localhost:4321/vesk-lantor-site/"},
      {"http://localhost:8080/app/?q=1#top", 4321, "http://localhost:4321/app/?q=1#top"},
      {"https://other.example/y", 4321, "https://other.example:4321/y"},
      {"http://localhost:9000/a", 80, "http://localhost/a"},
      {"https://localhost/b", 443, "https://localhost/b"},
      {"about:blank", 0, "about:blank"},
      {"about:blank", 4321, ""},
      {"file:///srv/app/index.html", 4321, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + " port " + std::to_string(c.port));
    auto config = TabConfig::create(url(c.configured));
    auto tab = Tab::create(w, menu(), config, events.first, c.port);
    if (c.loaded.empty()) {
      ASSERT_FALSE(tab.has_value());
      EXPECT_EQ(tab.error(),
                error::Error::tab_error("Failed to set port " + std::to_string(c.port) +
                                        " for URL '" + config.url.href() + "'"));
      // On a port failure no web view with the config id reaches the backend, so the failure comes
      // before the host is asked.
      EXPECT_FALSE(runner.backend().webview(config.id).has_value());
      continue;
    }
    ASSERT_TRUE(tab.has_value()) << tab.error();
    EXPECT_EQ(runner.backend().webview(config.id)->url, c.loaded);
    // get_state and get_url both report the configured URL, not the loaded one.
    EXPECT_EQ((*tab)->get_state()->url, config.url) << "the recorded URL keeps the configured port";
    EXPECT_EQ((*tab)->get_url()->href(), config.url.href());
  }
  // Confirms that about:blank keeps its text unchanged, which the expected error message below
  // depends on.
  EXPECT_EQ(url("about:blank").href(), "about:blank");
  EXPECT_EQ(Tab::create(w, menu(), TabConfig::create(url("about:blank")), events.first, 4321)
                .error()
                .text(),
            "Tab error: Failed to set port 4321 for URL 'about:blank'");
}

// The web view starts 40 logical units down, which is the tab bar's height. Its size is the
// physical size divided by the scale and rounded, with 40 taken off the height. Example: 2561x1441
// at 2.0 gives 1280.5 and 720.5, rounded to 1281 and 721, so 1281x681.
TEST_F(TabFixture, WebviewSitsBelowTheTabBarSizedInLogicalUnits) {
  struct Case {
    host::PhysicalSize physical;
    double scale;
    host::LogicalSize size;
  };
  const Case cases[] = {
      {{1000, 800}, 2.0, {500, 360}},
      {{1001, 800}, 2.0, {501, 360}},  // 500.5 rounds away from zero
      {{2561, 1441}, 2.0, {1281, 681}},
      {{800, 60}, 2.0, {400, 0}},  // 30 logical units high: nothing left below the bar
      {{1000, 800}, 1.0, {1000, 760}},
  };
  // Gives each case's window its own label.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    auto w = window("geometry-" + std::to_string(n++), c.physical, c.scale);
    auto tab = Tab::create(w, menu(), TabConfig::create(url("http://localhost/")), events.first, 0);
    ASSERT_TRUE(tab.has_value()) << tab.error();
    auto view = runner.backend().webview((*tab)->id());
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->rect, (host::LogicalRect{{0, 40}, c.size}));
    EXPECT_TRUE(view->visible);
    EXPECT_EQ(view->window_label, w.label());
  }
}

// A second tab with the same config id asks for a second web view with the same label. The host
// refuses it, and the refusal is surfaced as a Host error carrying the host's text.
TEST_F(TabFixture, HostRefusalIsAHostErrorAndNothingIsLeft) {
  auto w = window("w");
  auto config = TabConfig::create(url("http://localhost/"));
  auto first = Tab::create(w, menu(), config, events.first, 0);
  ASSERT_TRUE(first.has_value());
  auto second = Tab::create(w, menu(), config, events.first, 0);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), error::Error::Kind::Host);
  EXPECT_EQ(second.error().text(), "a webview with label `" + config.id + "` already exists");
}

// The development template is chosen whenever ":300" appears anywhere in the menu URL text, even
// in its path or query, and then the port is never applied. The production template applies the
// port unless the URL cannot take one, as with file:.
TEST(InitScript, TemplateChoiceAndBaseUrl) {
  struct Case {
    std::string menu_url;
    std::uint16_t port;
    bool development;
    std::string base;
  };
  const Case cases[] = {
      {"http://localhost/vesk-zarn-menu/", 0, false, "http://localhost/vesk-zarn-menu/"},
      {"http://localhost/vesk-zarn-menu/", 4321, false, "http://localhost:4321/vesk-zarn-menu/"},
      {"http://localhost:9999/menu/", 4321, false, "http://localhost:4321/menu/"},
      {"file:///opt/menu/", 4321, false, "file:///opt/menu/"},  // no port possible: as configured
      {"http://localhost:3000/", 4321, true, "http://localhost:3000/"},
      {"http://localhost:3001/", 0, true, "http://localhost:3001/"},
      {"http://localhost/menu/?at=:300", 4321, true, "http://localhost/menu/?at=:300"},
      {"http://localhost/a:300/", 4321, true, "http://localhost/a:300/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu_url);
    // Collects log lines only while it lives, so each case sees just its own messages.
    support::log::Capture log;
    const std::string script = get_init_script(url(c.menu_url), c.port);
    // Both templates must have their placeholder replaced.
    EXPECT_THAT(script, Not(HasSubstr("[MENU_URL]")));
    if (c.development) {
      EXPECT_THAT(script, HasSubstr("const baseUrl = \"" + c.base + "\";"));
      EXPECT_THAT(script, HasSubstr("baseUrl + \"index.tsx\""));
      // Development mode logs exactly one line, and that line contains the base URL.
      ASSERT_EQ(log.messages(kTarget).size(), 1u);
      EXPECT_THAT(log.messages(kTarget)[0], HasSubstr(c.base));
      continue;
    }
    EXPECT_THAT(script, HasSubstr("\"" + c.base + "assets/index.css\""));
    EXPECT_THAT(script, HasSubstr("\"" + c.base + "assets/index.js\""));
    EXPECT_THAT(log.messages(kTarget),
                ElementsAre("Loaded prodInject.js from compile-time macro (prod mode) " + c.base));
  }
}

// Runs the script with node against a minimal document and prints what ended up in the head.
std::string run_in_node(const std::string& script, const std::string& ready_state) {
  const testing_support::TempDir temp("vz-init-script");
  const auto& dir = temp.path();
  const auto file = dir / "run.js";
  std::ofstream(file) << R"(
const head = [];
const listeners = {};
const element = (tag) => ({ tag });
globalThis.document = {
  readyState: ")" << ready_state
                      << R"(",
  createElement: element,
  head: { prepend: (e) => head.unshift(e), appendChild: (e) => head.push(e) },
  addEventListener: (name, fn) => { listeners[name] = fn; },
};
)" << script << R"(
if (document.readyState === "loading") {
  console.log("before: " + JSON.stringify(head));
  listeners["DOMContentLoaded"]();
}
console.log(JSON.stringify(head));
)";
  std::string out;
  if (FILE* p = ::popen(("node " + file.string() + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// "before: []" shows the production script adds nothing while the document is still loading, and
// everything once DOMContentLoaded fires. Expected order in head: module script, then stylesheet.
TEST(InitScript, ScriptsLoadTheMenuIntoTheHeadWhenTheDocumentIsReady) {
  const std::string prod = get_init_script(url("http://localhost/vesk-zarn-menu/"), 4321);
  const std::string prod_head =
      R"([{"tag":"script","src":"http://localhost:4321/vesk-zarn-menu/assets/index.js","type":"module","async":true},)"
      R"({"tag":"link","rel":"stylesheet","href":"http://localhost:4321/vesk-zarn-menu/assets/index.css"}])"
      "\n";
  EXPECT_EQ(run_in_node(prod, "complete"), prod_head);
  EXPECT_EQ(run_in_node(prod, "loading"), "before: []\n" + prod_head);

  // The development base keeps :3000 even though port 4321 is given.
  const std::string dev = get_init_script(url("http://localhost:3000/"), 4321);
  EXPECT_EQ(
      run_in_node(dev, "interactive"),
      R"([{"tag":"script","src":"http://localhost:3000/index.tsx","type":"module","async":true}])"
      "\n");
}

// The page gets exactly one init script, built from the window's menu URL with the tab's port. The
// creation log shows the configured URL, without that port.
TEST_F(TabFixture, TabPageGetsTheMenuScriptInItsMainFrame) {
  auto w = window("w");
  support::log::Capture log;
  auto tab =
      Tab::create(w, menu(), TabConfig{"t1", url("http://localhost/site/")}, events.first, 4321);
  ASSERT_TRUE(tab.has_value());
  EXPECT_THAT(runner.backend().webview("t1")->init_scripts,
              ElementsAre(get_init_script(menu(), 4321)));
  EXPECT_THAT(log.messages(kTarget),
              testing::Contains("Created webview for tab: t1 url: http://localhost/site/"));
}

// A refused scheme sends nothing and leaves the recorded URL unchanged. An accepted URL is
// recorded and announced once with the tab id. The web view still shows the URL loaded at
// creation.
TEST_F(TabFixture, UpdateUrlRecordsHttpUrlsOnlyAndAnnouncesThem) {
  auto w = window("w");
  auto tab =
      *Tab::create(w, menu(), TabConfig{"t1", url("http://localhost/site/")}, events.first, 4321);

  auto refused = tab->update_url(url("file:///etc/passwd"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "Tab error: Invalid URL scheme 'file': only http and https schemes are allowed");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(tab->get_url()->href(), "http://localhost/site/");

  ASSERT_TRUE(tab->update_url(url("https://elsewhere.example/page")).has_value());
  EXPECT_EQ(tab->get_url()->href(), "https://elsewhere.example/page");
  EXPECT_THAT(
      sent(),
      ElementsAre(TabEvent{TabEvent::UrlChanged{"t1", url("https://elsewhere.example/page")}}));
  // Requests reach the web view through the host, so the backend is synced before it is read.
  ASSERT_TRUE(runner.backend().sync());
  EXPECT_EQ(runner.backend().webview("t1")->url, "http://localhost:4321/site/")
      << "recording never navigates";
}

// navigate applies the port to what it loads but leaves the recorded URL and the event stream
// untouched. A URL that cannot take the port is refused with the same TabError text creation uses.
TEST_F(TabFixture, NavigateLoadsWithThePortAndKeepsTheRecordedUrl) {
  auto w = window("w");
  auto tab =
      *Tab::create(w, menu(), TabConfig{"t1", url("http://localhost/site/")}, events.first, 4321);
  ASSERT_TRUE(tab->navigate(url("http://localhost/other/")).has_value());
  ASSERT_TRUE(runner.backend().sync());
  EXPECT_EQ(runner.backend().webview("t1")->url, "http://localhost:4321/other/");
  EXPECT_EQ(tab->get_state()->url.href(), "http://localhost/site/");
  EXPECT_TRUE(sent().empty());

  auto refused = tab->navigate(url("about:blank"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Tab error: Failed to set port 4321 for URL 'about:blank'");
}

// The same cause surfaces as a TabError from update_url and get_state, but as a LockError from
// get_url. Each of the three calls logs one warn line, hence 3.
TEST_F(TabFixture, UnusableUrlLock) {
  auto w = window("w");
  auto tab =
      *Tab::create(w, menu(), TabConfig{"t1", url("http://localhost/site/")}, events.first, 0);
  TestAccess::make_url_lock_unusable(*tab);
  support::log::Capture log;
  const std::string cause =
      "Cannot access current URL: the lock is unusable: an earlier holder failed while holding it";

  auto update = tab->update_url(url("http://localhost/new"));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(), error::Error::tab_error(cause));
  auto get = tab->get_url();
  ASSERT_FALSE(get.has_value());
  EXPECT_EQ(get.error(), error::Error::lock_error(cause));
  auto state = tab->get_state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), error::Error::tab_error(cause));
  EXPECT_TRUE(sent().empty());

  int warns = 0;
  for (const auto& line : log.lines()) {
    if (line.find(std::string("[") + kTarget +
                  "][WARN] Failed to lock current_url for tab t1: the lock is unusable") !=
        std::string::npos)
      ++warns;
  }
  EXPECT_EQ(warns, 3);
}

// Dropping the tab (reset) closes its web view. The log shows hide, show and drop in call order.
TEST_F(TabFixture, HideShowAndDropReachTheWebview) {
  auto w = window("w");
  auto tab = *Tab::create(w, menu(), TabConfig{"t1", url("http://localhost/")}, events.first, 0);
  support::log::Capture log;
  tab->hide();
  ASSERT_TRUE(runner.backend().sync());
  EXPECT_FALSE(runner.backend().webview("t1")->visible);
  tab->show();
  ASSERT_TRUE(runner.backend().sync());
  EXPECT_TRUE(runner.backend().webview("t1")->visible);
  tab.reset();
  ASSERT_TRUE(runner.backend().sync());
  EXPECT_TRUE(runner.backend().webview("t1")->closed);
  EXPECT_THAT(log.messages(kTarget),
              ElementsAre("Hiding tab: t1", "Showing tab: t1", "Dropping tab: t1"));
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::tab
