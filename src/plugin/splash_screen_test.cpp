// The splash screen on the headless backend: built hidden, shown only after the delay,
// closed by the ready signal, and silent when its window cannot be built.
#include "plugin/splash_screen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/log.h"
#include "testing/eventually.h"
#include "testing/host/host_runner.h"

namespace window_manager_plugin {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "window_manager_plugin::splash_screen";

using testing_support::eventually;

// A running application with one ordinary window, so that closing the splash window does
// not end it.
struct SplashFixture {
  SplashFixture() : runner(host::Builder(), testing_host::test_context()) {
    auto main = runner.app()->create_window({.label = "main"});
    EXPECT_TRUE(main);
  }
  std::optional<host::headless::WindowInfo> splash() {
    return runner.backend().window(SplashScreen::kLabel);
  }
  bool built() { return splash().has_value(); }
  bool destroyed() { return splash() && splash()->destroyed; }

  support::log::Capture log;
  testing_host::HostRunner runner;
};

TEST(SplashScreen, BuildsTheHiddenWindowAloneAndDestroysItOnReadyWithoutShowing) {
  SplashFixture f;
  auto splash = SplashScreen::create(*f.runner.app(), 10s);
  ASSERT_TRUE(eventually([&] { return f.built(); }));
  const auto options = f.splash()->options;
  EXPECT_EQ(options.title, f.runner.app()->context().product_name);
  EXPECT_EQ(options.inner_size, (host::LogicalSize{400, 400}));
  EXPECT_EQ(options.background_color, "#1A1A1A");
  EXPECT_FALSE(options.visible);
  EXPECT_FALSE(options.resizable);
  EXPECT_FALSE(options.minimizable);
  EXPECT_FALSE(options.decorations);
  EXPECT_FALSE(options.menu_bar);
  EXPECT_TRUE(options.always_on_top && options.centered && options.overlay_title_bar &&
              options.title_hidden && options.shadow);

  ASSERT_TRUE(eventually([&] { return f.log.messages(kTarget).size() == 1; }));
  // Stored without its page: nothing is loaded for a splash that may never show.
  EXPECT_FALSE(f.runner.backend().webview(SplashScreen::kLabel).has_value());
  splash->set_ready();
  ASSERT_TRUE(eventually([&] { return f.destroyed(); }));
  splash->handle_state_change();  // after the close: nothing more
  f.runner.backend().sync();
  EXPECT_FALSE(f.splash()->visible);
  EXPECT_FALSE(f.runner.backend().webview(SplashScreen::kLabel).has_value());
  EXPECT_EQ(
      f.log.messages(kTarget),
      (std::vector<std::string>{"Splash screen window created",
                                "Splash screen ready signal received", "Close splash screen"}));
}

TEST(SplashScreen, ReadyBeforeTheWindowExistsClosesItWhenStored) {
  SplashFixture f;
  auto splash = SplashScreen::create(*f.runner.app(), 10s);
  splash->set_ready();  // usually before the build task has stored the window
  ASSERT_TRUE(eventually([&] { return f.destroyed(); }));
  auto messages = f.log.messages(kTarget);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Close splash screen"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Show splash screen"), 0);
}

TEST(SplashScreen, ShowsAfterTheDelayUntilReady) {
  SplashFixture f;
  const auto start = std::chrono::steady_clock::now();
  auto splash = SplashScreen::create(*f.runner.app(), 300ms);
  ASSERT_TRUE(eventually([&] { return f.built(); }));
  ASSERT_TRUE(eventually([&] { return f.splash()->visible; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The page went in before the window showed.
  const auto page = f.runner.backend().webview(SplashScreen::kLabel);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->url, "app://localhost/");
  EXPECT_TRUE(page->fill_window);
  EXPECT_EQ(page->window_label, SplashScreen::kLabel);
  splash->set_ready();
  ASSERT_TRUE(eventually([&] { return f.destroyed(); }));
  EXPECT_EQ(
      f.log.messages(kTarget),
      (std::vector<std::string>{"Splash screen window created", "Show splash screen",
                                "Splash screen ready signal received", "Close splash screen"}));
}

TEST(SplashScreen, AFailedBuildLeavesNoWindowAndNothingToClose) {
  SplashFixture f;
  // A window under the splash label already exists: the build is refused.
  ASSERT_TRUE(f.runner.app()->create_window({.label = SplashScreen::kLabel, .visible = false}));
  auto splash = SplashScreen::create(*f.runner.app(), 50ms);
  ASSERT_TRUE(eventually([&] { return !f.log.messages(kTarget).empty(); }));
  std::this_thread::sleep_for(150ms);  // past the delay: nothing to show
  splash->set_ready();
  f.runner.backend().sync();
  EXPECT_FALSE(f.splash()->visible);
  EXPECT_FALSE(f.splash()->destroyed);
  EXPECT_EQ(f.log.messages(kTarget),
            (std::vector<std::string>{"Failed to create splash screen window",
                                      "Splash screen ready signal received"}));
}

}  // namespace
}  // namespace window_manager_plugin
