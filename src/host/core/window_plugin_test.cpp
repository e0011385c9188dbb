/*
 * Runs the window plugin end to end through a HostRunner on a headless backend. Each test builds a
 * TwoWindows fixture and sends "plugin:window|<command>" calls as if a page had made them. It then
 * compares the JSON answers, or the exact error texts, with expected values. Side effects such as
 * resize events, close requests and drags are read from window event handlers and from headless
 * backend accessors, and only after backend->sync() has returned true. Expected sizes and
 * positions are physical: the logical sizes times the scale factor 2.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

using nlohmann::json;
using testing_host::HostRunner;

// The URL every test call claims to come from, and the page each test window loads.
constexpr const char* kPage = "app://localhost/";

// An application with two windows on a desktop at scale factor 2: "main" (400x300 logical)
// and "other" (200x100), each with a web view that fills it.
struct TwoWindows {
  // The backend is declared before runner because runner is built from it. The lambda runs at once
  // and sets the scale factor before any window exists, so every window gets scale 2.
  std::shared_ptr<headless::HeadlessBackend> backend = [] {
    auto b = std::make_shared<headless::HeadlessBackend>();
    b->set_default_scale_factor(2);
    return b;
  }();
  HostRunner runner{Builder(), testing_host::test_context(), backend};
  // app refers into runner, so it must be declared after runner.
  const AppHandle& app = *runner.app();

  TwoWindows() {
    for (auto [label, w, h] :
         {std::tuple{"main", 400.0, 300.0}, std::tuple{"other", 200.0, 100.0}}) {
      WindowOptions options;
      options.label = label;
      options.title = std::string(label) + " title";
      options.inner_size = LogicalSize{w, h};
      EXPECT_TRUE(app.create_webview_window(options, kPage).has_value());
    }
  }

  // Calls come from "main" unless another window is named. The "plugin:window|" prefix addresses
  // this plugin's commands.
  CallResult call(const std::string& command, json args = json::object(),
                  const std::string& from = "main") {
    return runner.call(from, kPage, "plugin:window|" + command, std::move(args));
  }
  // On failure this records the error and returns null JSON, so a test goes on and its later
  // comparisons fail instead of crashing.
  json ok(const std::string& command, json args = json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command << ": " << r.error();
    return r ? *r : json();
  }
};

// Main's 400x300 logical size at scale 2 gives 800x600, and other's 200x100 gives 400x200. Other's
// outer size equals its inner size on this backend. The cursor sits at 0,0 before any pointer is
// set.
TEST(WindowPlugin, GettersAnswerForTheCallerOrTheNamedWindow) {
  TwoWindows t;
  struct Case {
    const char* command;
    json args;
    json expected;
  } cases[] = {
      {"title", {}, "main title"},
      {"title", {{"label", "other"}}, "other title"},
      {"scale_factor", {}, 2.0},
      {"inner_size", {}, {{"width", 800}, {"height", 600}}},
      {"inner_size", {{"label", "other"}}, {{"width", 400}, {"height", 200}}},
      {"outer_size", {{"label", "other"}}, {{"width", 400}, {"height", 200}}},
      {"is_visible", {}, true},
      {"is_maximized", {}, false},
      {"is_minimized", {}, false},
      {"is_fullscreen", {}, false},
      {"is_resizable", {}, true},
      {"is_decorated", {}, true},
      {"is_closable", {}, true},
      {"theme", {}, "light"},
      {"get_all_windows", {}, {"main", "other"}},
      {"cursor_position", {}, {{"x", 0}, {"y", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // SCOPED_TRACE tags any failure with the command and its arguments, so the failing case is
    // identifiable.
    EXPECT_EQ(t.ok(c.command, c.args), c.expected);
  }

  struct Failure {
    const char* command;
    json args;
    const char* error;
  } failures[] = {
      {"title", {{"label", "nope"}}, "window not found: nope"},
      {"title",
       {{"label", 3}},
       "invalid args `label` for command `title`: invalid type: integer `3`, expected a string"},
      {"set_fullscreen",
       {},
       "invalid args `value` for command `set_fullscreen`: command set_fullscreen missing required "
       "key value"},
      {"monitor_from_point",
       {{"x", 1}},
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing "
       "required key y"},
  };
  // Each failure must be an error with exactly this text, the argument parser's wording included,
  // because that is what the page receives.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.command);
    auto r = t.call(f.command, f.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), f.error);
  }
}

TEST(WindowPlugin, MonitorsAreThoseOfTheDesktopInPhysicalPixels) {
  TwoWindows t;
  // The headless desktop is one 3840x2160 monitor at scale 2. Its work area starts at y 80, which
  // leaves 2080 rows; that is the size the maximize test expects.
  const json monitor = {
      {"name", "headless"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"size", {{"width", 3840}, {"height", 2160}}},
      {"work_area",
       {{"position", {{"x", 0}, {"y", 80}}}, {"size", {{"width", 3840}, {"height", 2080}}}}},
      {"scale_factor", 2.0}};
  EXPECT_EQ(t.ok("current_monitor"), monitor);
  EXPECT_EQ(t.ok("primary_monitor"), monitor);
  EXPECT_EQ(t.ok("available_monitors"), json::array({monitor}));
  EXPECT_EQ(t.ok("monitor_from_point", {{"x", 3839}, {"y", 2159}}), monitor);
  // x 3840 is one past the right edge, so no monitor holds the point.
  EXPECT_EQ(t.ok("monitor_from_point", {{"x", 3840}, {"y", 10}}), nullptr);
  // A window moved off the desktop has no current monitor.
  t.backend->inject_moved("main", {5000, 5000});
  // inject_moved changes the backend's position for "main"; the next state read sees the window
  // off the desktop.
  EXPECT_EQ(t.ok("current_monitor"), nullptr);
}

TEST(WindowPlugin, MaximizeAndFullScreenChangeTheGettersAndReportResizes) {
  TwoWindows t;
  // The vector and its mutex are held by shared_ptr so the handler's copies keep them alive. The
  // mutex guards the vector because the handler and the test both touch it.
  auto sizes = std::make_shared<std::vector<PhysicalSize>>();
  auto lock = std::make_shared<std::mutex>();
  t.app.get_window("main")->on_window_event([sizes, lock](const WindowEvent& e) {
    if (auto* r = std::get_if<Resized>(&e)) {
      std::lock_guard g(*lock);
      sizes->push_back(r->size);
    }
  });
  const json restored = {{"width", 800}, {"height", 600}};
  const json work = {{"width", 3840}, {"height", 2080}};
  const json screen = {{"width", 3840}, {"height", 2160}};

  t.ok("maximize");
  EXPECT_EQ(t.ok("is_maximized"), true);
  EXPECT_EQ(t.ok("inner_size"), work);
  t.ok("set_fullscreen", {{"value", true}});
  EXPECT_EQ(t.ok("is_fullscreen"), true);
  EXPECT_EQ(t.ok("inner_size"), screen);
  t.ok("set_fullscreen", {{"value", false}});
  // Leaving fullscreen returns to the maximized work-area size, not to the restored 800x600.
  EXPECT_EQ(t.ok("inner_size"), work);  // still maximised
  t.ok("toggle_maximize");
  EXPECT_EQ(t.ok("is_maximized"), false);
  EXPECT_EQ(t.ok("inner_size"), restored);
  // On a resizable, maximizable window, internal_toggle_maximize flips just as toggle_maximize
  // does.
  t.ok("internal_toggle_maximize");
  EXPECT_EQ(t.ok("is_maximized"), true);
  // The other window was never touched.
  EXPECT_EQ(t.ok("inner_size", {{"label", "other"}}), (json{{"width", 400}, {"height", 200}}));

  // Resize events are read only after sync, and each of the five size changes above must have
  // produced one, in order.
  ASSERT_TRUE(t.backend->sync());
  std::lock_guard g(*lock);
  EXPECT_EQ(*sizes, (std::vector<PhysicalSize>{
                        {3840, 2080}, {3840, 2160}, {3840, 2080}, {800, 600}, {3840, 2080}}));
  // The web view that fills the window followed it.
  EXPECT_EQ(t.backend->webview("main")->rect.size, (LogicalSize{1920, 1040}));
}

TEST(WindowPlugin, FixedSizeWindowIgnoresTheTitleBarDoubleClick) {
  TwoWindows t;
  WindowOptions options;
  options.label = "fixed";
  // Only resizable is turned off, which is enough for internal_toggle_maximize to leave the window
  // alone.
  options.resizable = false;
  ASSERT_TRUE(t.app.create_webview_window(options, kPage).has_value());
  // Called from "fixed" with no arguments, so the target is the caller. The call must still
  // succeed, not fail.
  auto r = t.runner.call("fixed", kPage, "plugin:window|internal_toggle_maximize");
  ASSERT_TRUE(r.has_value()) << r.error();
  auto maximized = t.runner.call("fixed", kPage, "plugin:window|is_maximized");
  EXPECT_EQ(*maximized, false);
}

TEST(WindowPlugin, MinimizeAndDragging) {
  TwoWindows t;
  t.ok("minimize", {{"label", "other"}});
  EXPECT_EQ(t.ok("is_minimized", {{"label", "other"}}), true);
  // Minimizing "other" leaves the calling window "main" untouched.
  EXPECT_EQ(t.ok("is_minimized"), false);

  auto refused = t.call("start_dragging");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "no pointer button is held");
  // Holds a button at 120,40. start_dragging then succeeds, and cursor_position reports the same
  // physical coordinates.
  t.backend->set_pointer({120, 40}, true);
  t.ok("start_dragging");
  EXPECT_EQ(t.backend->drags(), std::vector<std::string>{"main"});
  EXPECT_EQ(t.ok("cursor_position"), (json{{"x", 120}, {"y", 40}}));
}

TEST(WindowPlugin, CloseGoesThroughTheCloseRequest) {
  TwoWindows t;
  // Shared atomics let the handler's copies and the test read the same values without a lock.
  auto prevent = std::make_shared<std::atomic<bool>>(true);
  auto requests = std::make_shared<std::atomic<int>>(0);
  t.app.get_window("other")->on_window_event([prevent, requests](const WindowEvent& e) {
    if (auto* close = std::get_if<CloseRequested>(&e)) {
      ++*requests;
      if (*prevent) close->prevent_close();
    }
  });
  t.ok("close", {{"label", "other"}});
  ASSERT_TRUE(t.backend->sync());
  EXPECT_EQ(*requests, 1);
  // The prevented request counted once, but the window survived.
  EXPECT_FALSE(t.backend->window("other")->destroyed);

  *prevent = false;
  t.ok("close", {{"label", "other"}});
  ASSERT_TRUE(t.backend->sync());
  EXPECT_EQ(*requests, 2);
  EXPECT_TRUE(t.backend->window("other")->destroyed);
  // Once destroyed, the window no longer appears in the registry's labels.
  EXPECT_EQ(t.ok("get_all_windows"), json{"main"});
}

}  // namespace
}  // namespace host::core
