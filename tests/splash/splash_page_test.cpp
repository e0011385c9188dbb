// The splash page from the application's embedded assets, in a 400x400 window of the real
// backend: dark everywhere but the logo, whose 108x141 box is centred 10 px right of and
// below the window's centre.
#include <gtest/gtest.h>

#include <thread>

#include "context/context.h"
#include "host/builder.h"
#include "host/gtk/gtk_backend.h"
#include "testing/xvfb.h"

namespace {

using testing_support::near;
using testing_support::Rgb;
using testing_support::Screenshot;
using testing_support::VirtualDisplay;

constexpr Rgb kDark{26, 26, 26};
constexpr Rgb kBlue{0x3a, 0x94, 0xff};

// Bounds of the pixels near `colour` inside [x0,x1)x[y0,y1); {-1,...} when there are none.
struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;
};
Box find(const Screenshot& s, Rgb colour, int x0, int y0, int x1, int y1) {
  Box box;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      if (!near(s.at(x, y), colour)) continue;
      if (box.left < 0 || x < box.left) box.left = x;
      if (box.top < 0) box.top = y;
      box.right = std::max(box.right, x);
      box.bottom = y;
    }
  return box;
}

TEST(SplashPage, RendersTheLogoCentredOnTheDarkBackground) {
  auto& display = VirtualDisplay::get();
  if (!display.ready()) GTEST_SKIP() << display.problem();

  host::Context context = vesk_zarn::generate_context().to_host();
  auto backend = std::make_shared<host::gtk::GtkBackend>();
  std::optional<Screenshot> shot;
  std::thread watcher;
  host::Builder builder;
  builder.setup([&](const host::AppHandle& app) -> support::Result<void, std::string> {
    auto window = app.create_webview_window({.label = "splashscreen",
                                             .title = "VESK Zarn",
                                             .inner_size = host::LogicalSize{400, 400},
                                             .visible = true,
                                             .resizable = false,
                                             .minimizable = false,
                                             .always_on_top = true,
                                             .centered = true,
                                             .title_hidden = true,
                                             .overlay_title_bar = true,
                                             .background_color = "#1A1A1A"},
                                            "app://localhost/");
    if (!window) return support::err(window.error().text());
    // Screenshots come from another process; the loop keeps painting meanwhile.
    watcher = std::thread([app, &shot, &display] {
      shot = Screenshot::wait_for(
          display.name(), ::testing::TempDir() + "vz-splash-page.ppm",
          [](const Screenshot& s) { return find(s, kBlue, 0, 0, s.width, s.height).left >= 0; },
          [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); });
      app.exit();
    });
    return {};
  });
  auto ran = builder.run(std::move(context), backend);
  watcher.join();
  ASSERT_TRUE(ran.has_value()) << ran.error().text();
  ASSERT_TRUE(shot.has_value()) << "import failed";

  // Without a window manager the centred 400x400 window sits in the middle of the screen.
  const Box window = find(*shot, kDark, 0, 0, shot->width, shot->height);
  ASSERT_GE(window.left, 0) << "no dark window on screen";
  EXPECT_EQ(window.right - window.left + 1, 400);
  EXPECT_EQ(window.bottom - window.top + 1, 400);

  // The blue shape of the mark lies inside the logo box: 108 wide, centred at (210, 210) of
  // the window, the image fitted to the box's width (about 82 px high).
  const Box logo = find(*shot, kBlue, window.left, window.top, window.right + 1, window.bottom + 1);
  ASSERT_GE(logo.left, 0) << "no logo";
  const int box_left = window.left + 210 - 54, box_right = window.left + 210 + 54;
  const int box_top = window.top + 210 - 70, box_bottom = window.top + 210 + 71;
  EXPECT_GE(logo.left, box_left);
  EXPECT_LE(logo.right, box_right);
  EXPECT_GE(logo.top, box_top);
  EXPECT_LE(logo.bottom, box_bottom);
  const int centre_x = (logo.left + logo.right) / 2 - window.left;
  const int centre_y = (logo.top + logo.bottom) / 2 - window.top;
  EXPECT_NEAR(centre_x, 210, 3);
  EXPECT_NEAR(centre_y, 210, 3);
  // Dark in the corners: no scroll bars, nothing else painted.
  EXPECT_TRUE(near(shot->at(window.left + 2, window.top + 2), kDark));
  EXPECT_TRUE(near(shot->at(window.right - 2, window.bottom - 2), kDark));
}

}  // namespace
