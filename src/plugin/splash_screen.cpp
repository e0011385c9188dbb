#include "plugin/splash_screen.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "host/runtime/runtime.h"
#include "support/check.h"
#include "support/log.h"

namespace window_manager_plugin {
namespace {

constexpr std::string_view kTarget = "window_manager_plugin::splash_screen";

host::WindowOptions splash_options(const host::AppHandle& app) {
  host::WindowOptions options;
  options.label = SplashScreen::kLabel;
  options.title = app.context().product_name;
  options.inner_size = host::LogicalSize{400, 400};
  options.background_color = "#1A1A1A";
  options.resizable = false;
  options.minimizable = false;
  options.visible = false;
  options.always_on_top = true;
  options.centered = true;
  options.overlay_title_bar = true;
  options.title_hidden = true;
  options.shadow = true;
  // Nothing to operate: no title bar, no buttons and no menu, only the page.
  options.decorations = false;
  options.menu_bar = false;
  return options;
}

// The embedded splash page, answered by the app-local scheme, filling the window.
host::WebviewOptions page_options() {
  host::WebviewOptions page;
  page.label = SplashScreen::kLabel;
  page.url = "app://localhost/";
  page.fill_window = true;
  page.background_color = "#1A1A1A";
  return page;
}

}  // namespace

std::shared_ptr<SplashScreen> SplashScreen::create(const host::AppHandle& app,
                                                   std::chrono::milliseconds show_delay) {
  std::shared_ptr<SplashScreen> splash(new SplashScreen());
  // Without either task the splash is never shown; start-up goes on all the same.
  for (auto started :
       {app.spawn("splash-build", [app, splash](std::stop_token) { build_window(app, splash); }),
        app.spawn("splash-delay", [splash, show_delay](std::stop_token stop) {
          wait_show_delay(splash, show_delay, stop);
        })}) {
    if (!started)
      support::log::error(kTarget, "Failed to start the splash screen: {}", started.error().text());
  }
  return splash;
}

void SplashScreen::build_window(host::AppHandle app, std::shared_ptr<SplashScreen> self) {
  // The window alone: its page (and the web process that renders it) waits until the window
  // is about to show, so that a start that never shows it pays nothing for it.
  auto window = app.create_window(splash_options(app));
  if (!window) {
    support::log::debug(kTarget, "Failed to create splash screen window");
    return;
  }
  {
    auto slot = self->splash_window_.lock();
    VZ_CHECK(slot, "the window slot is unusable");
    (*slot)->window = std::move(*window);
  }
  support::log::debug(kTarget, "Splash screen window created");
  self->handle_state_change();
}

void SplashScreen::wait_show_delay(std::shared_ptr<SplashScreen> self,
                                   std::chrono::milliseconds delay, std::stop_token stop) {
  if (!host::runtime::sleep(delay, stop)) return;
  self->delay_elapsed_.exchange(true, std::memory_order_seq_cst);
  self->handle_state_change();
}

void SplashScreen::set_ready() {
  is_ready_.exchange(true, std::memory_order_seq_cst);
  support::log::debug(kTarget, "Splash screen ready signal received");
  handle_state_change();
}

void SplashScreen::handle_state_change() {
  if (is_ready_.load(std::memory_order_seq_cst)) {
    auto slot = splash_window_.lock();
    VZ_CHECK(slot, "the window slot is unusable");
    std::optional<host::WindowHandle> window = std::exchange((*slot)->window, std::nullopt);
    if (!window) return;
    support::log::debug(kTarget, "Close splash screen");
    // Destroyed, not asked to close: a window that was never shown does not take a close
    // request, and the splash must not outlive start-up with its page. Posted to the event
    // loop after any show sent before it.
    window->destroy();
    return;
  }
  if (!delay_elapsed_.load(std::memory_order_seq_cst)) return;
  auto slot = splash_window_.try_lock();
  if (!slot) return;  // held by the build or a close, or unusable: they decide
  Slot& splash = **slot;
  if (!splash.window) return;
  support::log::debug(kTarget, "Show splash screen");
  if (!splash.page_added) {
    auto page = splash.window->add_child(page_options());
    if (!page) {
      support::log::debug(kTarget, "Failed to show: {}", page.error().text());
      return;
    }
    splash.page_added = true;
  }
  if (auto shown = splash.window->show(); !shown)
    support::log::debug(kTarget, "Failed to show: {}", shown.error().text());
}

}  // namespace window_manager_plugin
