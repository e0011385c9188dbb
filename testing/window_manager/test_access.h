// For the window manager's tests: reach the locks of a window and a tab (to read them,
// or to make them unusable the way a failure inside a guarded scope does) and the private
// steps of building a window.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/window_manager/tab.h"
#include "plugin/window_manager/window.h"

namespace window_manager_plugin::window_manager {

// Whether `text` is a version 4 UUID in lowercase hyphenated form.
inline bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// Leaves `lock` unusable: a guard taken and then unwound by an exception.
template <typename T>
void make_unusable(support::sync::Mutex<T>& lock) {
  try {
    auto guard = lock.lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

namespace tab {
struct TestAccess {
  static void make_url_lock_unusable(Tab& tab) { make_unusable(*tab.current_url_); }
};
}  // namespace tab

namespace window {
struct TestAccess {
  static State state(const ManagedWindow& w) { return **w.state_->lock(); }
  static std::vector<std::string> tab_ids(const ManagedWindow& w) {
    std::vector<std::string> ids;
    for (const auto& entry : (*w.tabs_->lock())->entries()) ids.push_back(entry.first);
    return ids;
  }
  static void make_state_unusable(ManagedWindow& w) { make_unusable(*w.state_); }
  static void make_tabs_unusable(ManagedWindow& w) { make_unusable(*w.tabs_); }
  // A receiver of the window's tab-event stream, read synchronously by the test.
  static host::runtime::broadcast::Receiver<models::TabEvent> stream(const ManagedWindow& w) {
    return w.tab_events_.subscribe();
  }
  // Receivers and sinks of the window's tab-event stream (the forwarder is one of them).
  static std::size_t tab_event_listeners(const ManagedWindow& w) {
    return w.tab_events_.receiver_count();
  }
  // The same once the sinks whose page has gone are detached, as the window's next event or
  // subscription would do (a subscription of a closed page lasts until then).
  static std::size_t live_tab_event_listeners(const ManagedWindow& w) {
    w.tab_events_.detach_gone();
    return w.tab_events_.receiver_count();
  }
  static auto create_tabs_webviews(std::uint16_t port, const host::WindowHandle& window,
                                   const Url& tab_bar_url) {
    return ManagedWindow::create_tabs_webviews(port, window, tab_bar_url);
  }
};
}  // namespace window

}  // namespace window_manager_plugin::window_manager
