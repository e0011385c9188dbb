// The desktop backend: native windows on GTK 3 with WebKitGTK web views as their children.
// The application links it; tests use the headless backend except for this backend's own
// tests, which run it under a virtual X server.
#pragma once

#include <cstddef>
#include <memory>

#include "host/backend.h"

namespace host::gtk {

// Main-thread-only except post() and is_main_thread() (any thread), like every Backend.
// One instance drives one run of the event loop; the thread that calls run() is the main
// thread from then on.
class GtkBackend final : public host::Backend {
 public:
  // The most messages a page may have waiting (deliver) before more are refused: bursts of
  // tab events to every subscription a page may hold fit well within it.
  static constexpr std::size_t kMaxMessagesWaiting = 4096;

  GtkBackend();
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  support::Result<void, std::string> run(BackendDelegate& delegate,
                                         const BackendConfig& config) override;
  support::Result<bool, std::string> claim_instance(const BackendConfig& config) override;
  void quit() override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;

  support::Result<void, std::string> create_window(const WindowOptions& options) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  support::Result<double, std::string> scale_factor(const std::string& label) override;
  support::Result<PhysicalSize, std::string> inner_size(const std::string& label) override;
  // Window state, actions, displays and the pointer (page_windows.cpp).
  support::Result<WindowState, std::string> window_state(const std::string& label) override;
  support::Result<void, std::string> minimize_window(const std::string& label) override;
  support::Result<void, std::string> set_window_maximized(const std::string& label,
                                                          bool maximized) override;
  support::Result<void, std::string> set_window_fullscreen(const std::string& label,
                                                           bool fullscreen) override;
  support::Result<void, std::string> start_window_drag(const std::string& label) override;
  std::vector<MonitorInfo> monitors() override;
  support::Result<PhysicalPosition, std::string> cursor_position() override;

  support::Result<void, std::string> add_webview(const std::string& window_label,
                                                 const WebviewOptions& options) override;
  support::Result<void, std::string> show_webview(const std::string& label) override;
  support::Result<void, std::string> hide_webview(const std::string& label) override;
  support::Result<void, std::string> focus_webview(const std::string& label) override;
  support::Result<void, std::string> set_webview_rect(const std::string& label,
                                                      LogicalRect rect) override;
  support::Result<void, std::string> navigate_webview(const std::string& label,
                                                      const std::string& url) override;
  support::Result<void, std::string> close_webview(const std::string& label) override;
  support::Result<std::string, std::string> webview_url(const std::string& label) override;
  support::Result<LogicalRect, std::string> webview_rect(const std::string& label) override;
  support::Result<void, std::string> toggle_inspector(const std::string& label) override;
  support::Result<void, std::string> deliver(const std::string& webview_label,
                                             const std::string& document,
                                             const nlohmann::json& message) override;

  void set_menu(const Menu& menu) override;
  // Context menus (page_menus.cpp).
  support::Result<void, std::string> popup_menu(
      const std::string& window_label, const Menu& menu, std::optional<LogicalPosition> position,
      std::function<void(const std::string& id)> on_chosen) override;

  // Desktop services (desktop.cpp).
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  void write_clipboard_text(const std::string& text) override;
  support::Result<void, std::string> open_uri(const std::string& uri,
                                              const std::optional<std::string>& with) override;
  void reveal_items(const std::vector<std::string>& paths) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::gtk
