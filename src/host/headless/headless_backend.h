// HeadlessBackend: the backend interface in memory, for tests. Windows and web views are
// records; pages are logs of what they received. Its main thread is the thread that calls
// run(), which works through posted tasks until quit().
//
// Besides the Backend interface (main-thread-only, as for every backend) it offers a test
// side that any thread may use: send page calls, inject window events and reopen, and
// inspect windows, web views and what each page received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/backend.h"

namespace host::headless {

// One thing a page received, in arrival order.
struct Received {
  enum class Kind { Answer, Channel, Event };
  Kind kind = Kind::Answer;
  nlohmann::json value;              // answer value, channel message or event payload
  std::optional<std::string> error;  // Answer: the error text of a failed call
  std::uint64_t channel_id = 0;      // Channel
  std::string event;                 // Event: its name
};

struct WindowInfo {
  std::string label;
  WindowOptions options;
  bool visible = false;
  bool destroyed = false;
  double scale_factor = 1.0;
  PhysicalSize inner_size;
  PhysicalPosition position;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  PhysicalSize restored_size;  // the size to go back to after a maximise or full screen
};

// A context menu a page opened, until the test chooses an item or dismisses it.
struct PopupInfo {
  std::string window_label;
  Menu menu;
  std::optional<LogicalPosition> position;
};

struct WebviewInfo {
  std::string label;
  std::string window_label;
  std::string url;
  LogicalRect rect;
  bool visible = true;
  bool closed = false;
  bool fill_window = false;
  bool inspector_open = false;
  bool focused = false;  // the one view of its window that keys go to
  std::vector<std::string> init_scripts;
  // The number of the document shown: 1 at first, one more at every navigation or reload.
  // Page calls name it as "document-<n>".
  std::uint64_t document = 1;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend() = default;
  ~HeadlessBackend() override = default;

  // ---- Backend (main thread, except post/is_main_thread) ----
  support::Result<void, std::string> run(BackendDelegate& delegate,
                                         const BackendConfig& config) override;
  void quit() override;
  bool post(std::function<void()> task) override;
  // The thread that claims the instance (or, without a claim, runs the loop) is the main
  // thread from then on, also before the loop starts and after it has ended.
  support::Result<bool, std::string> claim_instance(const BackendConfig& config) override;
  bool is_main_thread() const override;

  support::Result<void, std::string> create_window(const WindowOptions& options) override;
  void show_window(const std::string& label) override;
  void hide_window(const std::string& label) override;
  void close_window(const std::string& label) override;
  void destroy_window(const std::string& label) override;
  support::Result<double, std::string> scale_factor(const std::string& label) override;
  support::Result<PhysicalSize, std::string> inner_size(const std::string& label) override;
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
  // The view becomes the focused one of its window.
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
  support::Result<void, std::string> popup_menu(
      const std::string& window_label, const Menu& menu, std::optional<LogicalPosition> position,
      std::function<void(const std::string& id)> on_chosen) override;
  // An in-memory clipboard; opened URIs and revealed files are recorded.
  void read_clipboard_text(std::function<void(std::optional<std::string>)> done) override;
  void write_clipboard_text(const std::string& text) override;
  support::Result<void, std::string> open_uri(const std::string& uri,
                                              const std::optional<std::string>& with) override;
  void reveal_items(const std::vector<std::string>& paths) override;

  // ---- Test side (any thread) ----

  // Windows created from now on get this scale factor; their physical inner size is the
  // logical size requested times the factor (800x600 logical when none is requested).
  void set_default_scale_factor(double factor);
  void set_scale_factor(const std::string& window_label, double factor);
  void set_inner_size(const std::string& window_label, PhysicalSize size);

  // Sends a page command as `webview_label` from a page at `page_url`. The future holds the
  // answer; the answer is also recorded in the page's received log. While kMaxPendingCalls
  // calls of the web view wait for their answers, a call is refused at once with
  // kTooManyPendingCalls, as a page's bridge refuses it.
  std::future<CallResult> send_call(const std::string& webview_label, const std::string& page_url,
                                    const std::string& command, nlohmann::json args);
  // The page reloads itself: its web view shows a new document, and the host is told so.
  void reload(const std::string& webview_label);
  // Window events as the user's window system would raise them (physical pixels).
  void inject_close_requested(const std::string& window_label);
  void inject_moved(const std::string& window_label, PhysicalPosition position);
  void inject_resized(const std::string& window_label, PhysicalSize size);
  void inject_reopen();
  void inject_menu_item(const std::string& id);
  // The one display of this desktop: 1920x1080 logical at the default scale factor, with a
  // panel of 40 logical pixels at the top. Maximised windows take its work area, full-screen
  // ones all of it.
  static constexpr LogicalSize kMonitorSize{1920, 1080};
  static constexpr double kPanelHeight = 40;
  // The pointer, and whether a button is held (a window drag needs one).
  void set_pointer(PhysicalPosition position, bool button_held);
  // The context menu that is open, if any; choosing an item reports its id to the page's
  // handler and closes the menu, as a click would. False when no menu is open.
  std::optional<PopupInfo> popup() const;
  bool choose_popup_item(const std::string& id);
  // Windows a window-system drag was started for, in order.
  std::vector<std::string> drags() const;

  // Waits until every task posted before this call has run. False when the loop has ended.
  bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_until_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool has_ended() const;

  std::vector<Received> received(const std::string& webview_label) const;
  // Waits until the page has received at least `count` items; returns them.
  std::vector<Received> wait_received(const std::string& webview_label, std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<WindowInfo> window(const std::string& label) const;
  std::vector<WindowInfo> windows() const;  // creation order, destroyed ones included
  std::optional<WebviewInfo> webview(const std::string& label) const;
  std::vector<WebviewInfo> webviews_of(const std::string& window_label) const;  // stack order
  std::optional<Menu> menu() const;
  BackendConfig config() const;
  std::optional<std::string> clipboard_text() const;
  // What open_uri was asked to open, in order: {uri, program or nullopt}.
  std::vector<std::pair<std::string, std::optional<std::string>>> opened() const;
  std::vector<std::vector<std::string>> revealed() const;

 private:
  void record(const std::string& webview_label, Received item);
  WindowInfo* find_window(const std::string& label);
  WebviewInfo* find_webview(const std::string& label);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  BackendDelegate* delegate_ = nullptr;
  BackendConfig config_;
  std::atomic<std::thread::id> main_thread_{};
  bool running_ = false;
  bool quit_ = false;
  bool ended_ = false;
  double default_scale_ = 1.0;
  std::vector<WindowInfo> windows_;
  std::vector<WebviewInfo> webviews_;
  std::map<std::string, std::vector<Received>> received_;
  std::map<std::string, std::size_t> pending_;  // web view label -> calls not yet answered
  std::optional<Menu> menu_;
  PhysicalPosition pointer_;
  bool button_held_ = false;
  std::optional<PopupInfo> popup_;
  std::function<void(const std::string&)> popup_chosen_;
  std::vector<std::string> drags_;  // windows a drag was started for
  std::optional<std::string> clipboard_;
  std::vector<std::pair<std::string, std::optional<std::string>>> opened_;
  std::vector<std::vector<std::string>> revealed_;
};

}  // namespace host::headless
