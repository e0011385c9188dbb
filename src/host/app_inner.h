// The shared state behind every AppHandle. Internal to the host layer.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "host/app.h"
#include "host/app_context.h"
#include "host/backend.h"
#include "host/plugin.h"
#include "host/resources.h"
#include "host/runtime/task_set.h"
#include "support/sync.h"

namespace host {

struct WindowRecord {
  std::vector<std::function<void(const WindowEvent&)>> handlers;
};

// Which windows and web views exist, as the host built them. Any thread (locked); the main
// thread is the only writer.
struct Registry {
  std::map<std::string, WindowRecord> windows;
  std::map<std::string, std::string> webview_window;  // web view label -> window label
  // Web view label -> the document it shows as far as the host knows: the last one that made
  // a call, or "" once the host has sent the web view elsewhere. Channels of other documents
  // are closed.
  std::map<std::string, std::string> webview_document;
};

struct AppInner {
  AppInner(Context c, std::shared_ptr<Backend> b) : context(std::move(c)), backend(std::move(b)) {}

  const Context context;
  const std::shared_ptr<Backend> backend;
  std::thread::id main_thread;
  std::vector<std::unique_ptr<Plugin>> plugins;  // fixed once run() starts
  support::sync::Mutex<std::unordered_map<std::type_index, std::shared_ptr<void>>> state;
  support::sync::Mutex<Registry> registry;
  support::sync::Mutex<std::function<void(const AppHandle&, const std::string&)>> menu_handler;
  support::sync::Mutex<std::optional<Menu>> menu;  // the menu bar as last set
  ResourceTable resources;
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  // Last, so that it goes first: its tasks are joined before anything they use is destroyed.
  runtime::TaskSet tasks;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
};

}  // namespace host
