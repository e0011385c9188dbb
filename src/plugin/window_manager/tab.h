// A tab: one child web view of an application window, below the tab bar, showing one web
// application. It remembers the URL its page last reported, publishes changes of it on the
// window's tab-event stream, and gets the menu initialization script injected into its page.
// Tabs are created, kept and dropped by their window (window.h); dropping one closes its
// web view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/app.h"
#include "host/runtime/broadcast.h"
#include "plugin/window_manager/error.h"
#include "plugin/window_manager/models.h"
#include "support/result.h"
#include "support/sync.h"
#include "support/url.h"

namespace window_manager_plugin::window_manager::tab {

using models::Url;
using TabEventSender = host::runtime::broadcast::Sender<models::TabEvent>;

// The local server port rule for every URL a window loads: with a port other than 0 the
// URL's port is set to it by the URL parser (which refuses URLs that cannot have a port
// and drops a scheme's default port); with 0 the URL is returned unchanged.
support::Result<Url, support::url::SetPortError> replace_port(Url url, std::uint16_t port);

// The menu initialization script for a tab page: the development template when the menu
// URL's text contains ":300", else the production template with the port replaced in the
// menu URL (kept as configured when the URL cannot take a port).
std::string get_init_script(const Url& menu_url, std::uint16_t port);

struct TestAccess;

// Used under its window's tab map lock; the methods may be called from any thread (web view
// requests go through the host). The current URL has a lock of its own, the last one in
// the order window map, window layout, tab map, tab URL.
class Tab {
 public:
  // Creates the tab's web view in `window` (shown, or hidden while still loading its URL)
  // and waits for the host to have created it, so it must not be called on the main
  // thread. Fails with TabError when the port cannot be set on the config's URL, or with
  // Host when the host refuses the web view.
  static support::Result<std::unique_ptr<Tab>, error::Error> create(
      const host::WindowHandle& window, const Url& menu_url, models::TabConfig config,
      TabEventSender tab_events, std::uint16_t port, bool visible = true);
  // Closes the web view (fire-and-forget).
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  const std::string& id() const { return id_; }
  // The web view; its label is the tab id and names the tab for page events.
  const host::WebviewHandle& webview() const { return webview_; }

  // Records a URL the page reported (http or https only) and sends urlChanged. Does not
  // navigate.
  support::Result<void, error::Error> update_url(Url url) const;
  // Loads `url` (port replaced) in the web view; the recorded URL stays as it is.
  support::Result<void, error::Error> navigate(const Url& url) const;
  support::Result<Url, error::Error> get_url() const;
  support::Result<models::TabSnapshot, error::Error> get_state() const;
  // Host failures are ignored.
  void hide() const;
  void show() const;
  // Gives the tab's page the window's keyboard focus.
  void focus() const;

 private:
  friend struct TestAccess;
  Tab(host::WebviewHandle webview, std::string id,
      std::shared_ptr<support::sync::Mutex<Url>> current_url, TabEventSender tab_events,
      std::uint16_t port);

  // Logs the warn line for an unusable URL lock and returns the text that describes it.
  std::string url_lock_failure(support::sync::LockError e) const;

  host::WebviewHandle webview_;
  std::string id_;
  std::shared_ptr<support::sync::Mutex<Url>> current_url_;
  // Sending ends are internally locked; `mutable` lets const operations send.
  mutable TabEventSender tab_events_;
  std::uint16_t port_;
};

}  // namespace window_manager_plugin::window_manager::tab
