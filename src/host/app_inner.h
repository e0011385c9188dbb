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
#include "host/runtime/work_pool.h"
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

// The most threads that run page commands' work, and the most commands of one web view that
// run at once: a page cannot take more than its share, whatever it sends.
inline constexpr std::size_t kCommandThreads = 8;
inline constexpr std::size_t kCommandsPerWebview = 2;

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
  // Takes `registry` while it holds its own lock, never the other way round.
  ResourceTable resources{
      [this](const ResourceOwner& owner) { return shows_document(owner.webview, owner.document); }};
  std::atomic<int> exit_code{0};
  std::atomic<bool> restart_requested{false};
  // The work of page commands, off the main thread (AppHandle::run_command). Its threads are
  // tasks of `tasks`; Builder::run closes it once they are joined, dropping what was left
  // queued (a queued job holds the application).
  runtime::WorkPool commands{[this](std::string name, runtime::TaskSet::Task task) {
                               return tasks.spawn(std::move(name), std::move(task));
                             },
                             {.workers = kCommandThreads, .per_source = kCommandsPerWebview}};
  // Last, so that it goes first: its tasks are joined before anything they use is destroyed.
  runtime::TaskSet tasks;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Whether the web view exists and shows `document` (empty: whatever it shows).
  bool shows_document(const std::string& webview_label, const std::string& document);
};

// The document the web view showed is gone (a navigation or a reload took effect, or the web
// view was closed): its resources are released and the plugins let go of what they keep for
// it. Main thread.
void forget_document(const std::shared_ptr<AppInner>& app, const std::string& webview_label);

}  // namespace host
