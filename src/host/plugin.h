// host::Plugin: a named part of the application that pages reach through commands
// "plugin:<name>|<command>". Plugins are registered explicitly with the Builder, in order,
// and loaded in that order on the main thread before the event loop runs.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/app.h"
#include "host/invoke.h"
#include "support/result.h"

namespace host {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Reads the plugin's settings entry (null when absent). The host wraps a failure in a
  // message that names the entry. Main thread, once, before setup().
  virtual support::Result<void, std::string> read_settings(const nlohmann::json& settings) {
    (void)settings;
    return {};
  }
  // The setup hook. Main thread, once; a failure stops the start.
  virtual support::Result<void, std::string> setup(const AppHandle& app) {
    (void)app;
    return {};
  }
  // Run events (ready, exit, reopen), main thread.
  virtual void on_run_event(const AppHandle& app, RunEvent event) {
    (void)app;
    (void)event;
  }
  // The document that the web view showed is gone: it navigated or reloaded, or the web view
  // was closed. What the plugin keeps for that document (listeners, channels) ends here; the
  // document's resources are released by the host. Main thread.
  virtual void on_document_gone(const AppHandle& app, const std::string& webview_label) {
    (void)app;
    (void)webview_label;
  }
  // A page command that passed the access check. Returns whether the plugin handles
  // `invoke.command()`; when it does, it answers through invoke.resolver(), now or later
  // from any thread. Main thread.
  virtual bool invoke(
      Invoke invoke) {  // NOLINT(performance-unnecessary-value-param): overrides keep it
    (void)invoke;
    return false;
  }
};

}  // namespace host
