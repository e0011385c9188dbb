/*
 * Tests the "webview" plugin through a HostRunner on a headless backend. A fixture makes window
 * "main" with its own web view and adds an application web view "bar"; pages then call commands as
 * "main" or as web views they created. The tests check that page-created web views can be created,
 * sized, hidden, shown and closed, and that application web views and used labels are refused with
 * exact errors. They also check that a web view window closes with its window, and that the
 * devtools setting both configures the backend and gates the inspector toggle.
 */
#include <gtest/gtest.h>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

using nlohmann::json;
using testing_host::HostRunner;

constexpr const char* kPage = "app://localhost/";

// A window "main" (400x300 logical, scale 2) whose page calls, and a bar web view that the
// application put on top of it, as the window manager does with its tab bar.
struct AppWindow {
  // backend is declared before runner, so it exists when runner takes it. The settings reach the
  // plugin through the test context.
  explicit AppWindow(json settings = json::object())
      : runner(Builder(), testing_host::test_context("com.example.vz.test", std::move(settings)),
               backend) {
    WindowOptions options;
    options.label = "main";
    options.inner_size = LogicalSize{400, 300};
    // One call makes both the window and its web view, both labeled "main".
    auto window = app().create_webview_window(options, kPage);
    EXPECT_TRUE(window.has_value());
    WebviewOptions bar;
    bar.label = "bar";
    bar.rect = {{0, 0}, {400, 40}};
    // bar is added by application code, not by a page call, so the plugin treats it as the
    // application's.
    EXPECT_TRUE(window->add_child(bar).has_value());
  }
  const AppHandle& app() { return *runner.app(); }
  // from is the calling web view; commands without a label act on it.
  CallResult call(const std::string& command, json args = json::object(),
                  const std::string& from = "main") {
    return runner.call(from, kPage, "plugin:webview|" + command, std::move(args));
  }
  json ok(const std::string& command, json args = json::object(),
          const std::string& from = "main") {
    // On failure, the test records the error and returns null, so later checks still run.
    auto r = call(command, std::move(args), from);
    EXPECT_TRUE(r.has_value()) << command << ": " << r.error();
    return r ? *r : json();
  }

  std::shared_ptr<headless::HeadlessBackend> backend = [] {
    auto b = std::make_shared<headless::HeadlessBackend>();
    // Scale 2 means every physical answer is twice the logical value.
    b->set_default_scale_factor(2);
    return b;
  }();
  HostRunner runner;
};

TEST(WebviewPlugin, PageCreatesSizesHidesAndClosesAChildWebview) {
  AppWindow t;
  t.ok("create_webview", {{"label", "child"},
                          {"url", "https://example.com/"},
                          {"x", 10},
                          {"y", 20},
                          {"width", 100},
                          {"height", 50}});
  auto child = t.backend->webview("child");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->window_label, "main");
  EXPECT_EQ(child->url, "https://example.com/");
  EXPECT_EQ(child->rect, (LogicalRect{{10, 20}, {100, 50}}));

  // The logical position (10, 20) at scale 2 is (20, 40), and the logical size 100x50 is 200x100.
  EXPECT_EQ(t.ok("webview_position", {{"label", "child"}}), (json{{"x", 20}, {"y", 40}}));
  EXPECT_EQ(t.ok("webview_size", {{"label", "child"}}), (json{{"width", 200}, {"height", 100}}));
  // Without a label the target is the caller "main", and 400x300 logical becomes 800x600.
  EXPECT_EQ(t.ok("webview_size"),
            (json{{"width", 800}, {"height", 600}}));  // the caller fills its window
  t.ok("set_webview_size", {{"label", "child"}, {"width", 300}, {"height", 60}});
  // The size changes while the position (10, 20) stays.
  EXPECT_EQ(t.backend->webview("child")->rect, (LogicalRect{{10, 20}, {300, 60}}));

  // The child page may act on itself.
  t.ok("webview_hide", json::object(), "child");
  EXPECT_FALSE(t.backend->webview("child")->visible);
  t.ok("webview_show", {{"label", "child"}});
  EXPECT_TRUE(t.backend->webview("child")->visible);

  EXPECT_EQ(t.ok("get_all_webviews"), (json{{{"label", "bar"}, {"window_label", "main"}},
                                            {{"label", "child"}, {"window_label", "main"}},
                                            {{"label", "main"}, {"window_label", "main"}}}));
  t.ok("webview_close", {{"label", "child"}});
  ASSERT_TRUE(t.backend->sync());
  EXPECT_TRUE(t.backend->webview("child")->closed);
  // Only bar and main are left.
  EXPECT_EQ(t.ok("get_all_webviews").size(), 2u);
  // The label is free again.
  t.ok("create_webview", {{"label", "child"},
                          {"url", "https://example.com/"},
                          {"x", 0},
                          {"y", 0},
                          {"width", 1},
                          {"height", 1}});
}

// Each refusal must give its exact text. "main" belongs to the application too, because a page did
// not create it.
TEST(WebviewPlugin, ApplicationWebviewsAndLabelsAreOutOfAPagesReach) {
  AppWindow t;
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"webview_close",
       {{"label", "bar"}},
       "webview `bar` belongs to the application; a page cannot change it"},
      {"webview_hide",
       {{"label", "bar"}},
       "webview `bar` belongs to the application; a page cannot change it"},
      {"set_webview_size",
       {{"label", "bar"}, {"width", 1}, {"height", 1}},
       "webview `bar` belongs to the application; a page cannot change it"},
      {"webview_close", {}, "webview `main` belongs to the application; a page cannot change it"},
      {"webview_close", {{"label", "gone"}}, "webview not found: gone"},
      {"create_webview",
       {{"label", "bar"},
        {"url", "https://example.com/"},
        {"x", 0},
        {"y", 0},
        {"width", 9},
        {"height", 9}},
       "label `bar` is already in use"},
      {"create_webview",
       {{"label", "main"},
        {"url", "https://example.com/"},
        {"x", 0},
        {"y", 0},
        {"width", 9},
        {"height", 9}},
       "label `main` is already in use"},
      {"create_webview",
       {{"label", ""}, {"url", "https://example.com/"}},
       "invalid args `label` for command `create_webview`: a label must not be empty"},
      {"create_webview",
       {{"label", "x"}, {"url", "https://example.com/"}, {"x", "0"}},
       "invalid args `x` for command `create_webview`: invalid type: string \"0\", expected f64"},
      {"create_webview",
       {{"label", "x"}, {"url", "u"}, {"window", "nope"}},
       "window not found: nope"},
      {"create_webview_window",
       {{"label", "bar"}, {"url", "https://example.com/"}},
       "label `bar` is already in use"},
      {"internal_toggle_devtools", {{"label", "gone"}}, "webview not found: gone"},
  };
  // In the "window" case, the window lookup fails before the url "u" is read. In the "x" case, the
  // string position is refused as f64 after the label check passes.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = t.call(c.command, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // After all refusals, bar is still open, visible and at its first rect.
  ASSERT_TRUE(t.backend->sync());
  auto bar = t.backend->webview("bar");
  EXPECT_FALSE(bar->closed);
  EXPECT_TRUE(bar->visible);
  EXPECT_EQ(bar->rect, (LogicalRect{{0, 0}, {400, 40}}));
  // Reading where the bar is stays allowed.
  EXPECT_EQ(t.ok("webview_size", {{"label", "bar"}}), (json{{"width", 800}, {"height", 80}}));
}

TEST(WebviewPlugin, WebviewWindowOpensAndClosesWithItsWindow) {
  AppWindow t;
  t.ok("create_webview_window", {{"label", "help"},
                                 {"url", "https://example.com/help"},
                                 {"title", "Help"},
                                 {"width", 300},
                                 {"height", 200}});
  auto window = t.backend->window("help");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->options.title, "Help");
  // The logical 300x200 at scale 2 becomes 600x400 physical.
  EXPECT_EQ(window->inner_size, (PhysicalSize{600, 400}));
  EXPECT_EQ(t.backend->webview("help")->url, "https://example.com/help");

  // Without a label the caller "help" is the target. Its label equals its window's label, so the
  // whole window is closed while "main" stays.
  t.ok("webview_close", json::object(), "help");
  ASSERT_TRUE(t.backend->sync());
  EXPECT_TRUE(t.backend->window("help")->destroyed);
  EXPECT_FALSE(t.backend->window("main")->destroyed);
}

TEST(WebviewPlugin, InspectorFollowsTheSetting) {
  {
    AppWindow t(json{{"webview", {{"devtools", false}}}});
    auto r = t.call("internal_toggle_devtools");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "the web inspector is turned off; set \"devtools\": true in the \"webview\" plugin "
              "settings to turn it on");
    // The setting also reaches the backend configuration, which is off here.
    EXPECT_FALSE(t.backend->config().inspector);
  }
  {
    AppWindow t(json{{"webview", {{"devtools", true}}}});
    EXPECT_TRUE(t.backend->config().inspector);
    t.ok("internal_toggle_devtools");
    EXPECT_TRUE(t.backend->webview("main")->inspector_open);
    // The second toggle closes the inspector the first one opened.
    t.ok("internal_toggle_devtools");
    EXPECT_FALSE(t.backend->webview("main")->inspector_open);
  }
  // A non-boolean devtools value fails settings reading. The run then ends with an error naming
  // the plugin's entry.
  HostRunner bad(Builder(), testing_host::test_context("com.example.vz.test",
                                                       {{"webview", {{"devtools", "yes"}}}}));
  auto result = bad.wait_for_end();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message,
            "failed to read the plugin settings entry \"webview\": `devtools` must be a boolean");
}

}  // namespace
}  // namespace host::core
