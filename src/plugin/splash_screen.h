// The splash screen covers a slow start: a small window built hidden at once, shown only
// when start-up has not finished when the show delay (2 s) has passed, and destroyed once
// start-up is finished, whether or not it was shown. A start that finishes within the delay
// never shows it, and never loads its page: the page goes into the window only when it is
// about to show.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "host/app.h"
#include "support/sync.h"

namespace window_manager_plugin {

// Shared (std::shared_ptr) by the setup hook, the start-up task and its own two tasks (the
// window build and the show delay). Any thread: the flags are atomics read without the
// slot's lock; the slot's lock serialises every access to the window handle and is never
// held across handle_state_change().
class SplashScreen : public std::enable_shared_from_this<SplashScreen> {
 public:
  static constexpr std::chrono::milliseconds kShowDelay{2000};
  static constexpr const char* kLabel = "splashscreen";

  // Creates the controller and starts its two tasks (the application's): building the
  // hidden window, and marking `show_delay` later that the window may be shown.
  static std::shared_ptr<SplashScreen> create(const host::AppHandle& app,
                                              std::chrono::milliseconds show_delay = kShowDelay);

  // Start-up is finished: the window is destroyed now, or as soon as it is built.
  void set_ready();

  // Destroys the window once ready, else shows it (with its page) once the delay has passed;
  // nothing before.
  void handle_state_change();

 private:
  // The window once it is built, and whether its page was put into it.
  struct Slot {
    std::optional<host::WindowHandle> window;
    bool page_added = false;
  };

  SplashScreen() = default;
  static void build_window(host::AppHandle app, std::shared_ptr<SplashScreen> self);
  static void wait_show_delay(std::shared_ptr<SplashScreen> self, std::chrono::milliseconds delay,
                              std::stop_token stop);

  // Emptied for good when the window is destroyed.
  support::sync::Mutex<Slot> splash_window_;
  std::atomic<bool> is_ready_{false};
  std::atomic<bool> delay_elapsed_{false};
};

}  // namespace window_manager_plugin
