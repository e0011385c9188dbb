#include "host/builder.h"

#include <string_view>
#include <vector>

#include "host/app_inner.h"
#include "host/core/plugins.h"
#include "support/mime.h"

namespace host {
namespace {

// Receives the backend's events on the main thread and routes them to plugins, window
// event handlers and the application's hooks.
class Dispatcher final : public BackendDelegate {
 public:
  Dispatcher(std::shared_ptr<AppInner> app,
             std::function<support::Result<void, std::string>(const AppHandle&)> setup)
      : app_(std::move(app)), handle_(app_), setup_(std::move(setup)) {}

  const std::optional<Error>& failure() const { return failure_; }

  void on_ready() override {
    for (auto& plugin : app_->plugins) plugin->on_run_event(handle_, RunEvent::Ready);
    if (!setup_) return;
    if (auto r = setup_(handle_); !r) {
      failure_ = Error{r.error()};
      app_->backend->quit();
    }
  }

  bool on_close_requested(const std::string& window_label) override {
    bool prevented = false;
    emit_window_event(window_label, CloseRequested{&prevented});
    return prevented;
  }

  void on_window_moved(const std::string& window_label, PhysicalPosition position) override {
    emit_window_event(window_label, Moved{position});
  }

  void on_window_resized(const std::string& window_label, PhysicalSize size) override {
    emit_window_event(window_label, Resized{size});
  }

  void on_window_destroyed(const std::string& window_label) override {
    emit_window_event(window_label, Destroyed{});
    bool none_left = false;
    std::vector<std::string> gone;
    if (auto registry = app_->registry.lock()) {
      auto& r = **registry;
      r.windows.erase(window_label);
      std::erase_if(r.webview_window, [&](const auto& kv) {
        if (kv.second != window_label) return false;
        r.webview_document.erase(kv.first);
        gone.push_back(kv.first);
        return true;
      });
      none_left = r.windows.empty();
    }
    for (const auto& label : gone) forget_document(app_, label);
    // The application ends with its last native window.
    if (none_left) app_->backend->quit();
  }

  void on_document_changed(const std::string& webview_label) override {
    if (auto registry = app_->registry.lock()) {
      auto it = (*registry)->webview_document.find(webview_label);
      if (it != (*registry)->webview_document.end()) it->second.clear();
    }
    forget_document(app_, webview_label);
  }

  void on_page_call(PageCall call) override {
    Resolver resolver(handle_, std::move(call.reply));
    std::string window_label;
    if (auto registry = app_->registry.lock()) {
      auto it = (*registry)->webview_window.find(call.webview_label);
      if (it != (*registry)->webview_window.end()) {
        window_label = it->second;
        // A call from a new document in this web view closes the channels of the old one.
        if (!call.document.empty())
          (*registry)->webview_document[call.webview_label] = call.document;
      }
    }
    const std::string& key = call.command;
    CallOrigin origin{key, window_label, call.webview_label, call.page_url};
    if (!app_->context.access || !app_->context.access->allows(origin)) {
      resolver.reject("Command " + key + " not allowed by ACL");
      return;
    }
    constexpr std::string_view kPrefix = "plugin:";
    auto bar = key.find('|');
    if (!key.starts_with(kPrefix) || bar == std::string::npos) {
      resolver.reject("Command " + key + " not found");
      return;
    }
    std::string plugin_name = key.substr(kPrefix.size(), bar - kPrefix.size());
    std::string command = key.substr(bar + 1);
    Plugin* plugin = nullptr;
    for (auto& p : app_->plugins)
      if (p->name() == plugin_name) plugin = p.get();
    if (!plugin) {
      resolver.reject("plugin " + plugin_name + " not found");
      return;
    }
    nlohmann::json args = call.args.is_object() ? std::move(call.args) : nlohmann::json::object();
    bool handled =
        plugin->invoke(Invoke(handle_, plugin_name, command, std::move(args), call.webview_label,
                              window_label, call.page_url, resolver, call.document));
    if (!handled) resolver.reject("Command " + command + " not found");
  }

  void on_menu_item(const std::string& id) override {
    std::function<void(const AppHandle&, const std::string&)> handler;
    if (auto slot = app_->menu_handler.lock()) handler = **slot;
    if (handler) handler(handle_, id);
  }

  void on_reopen() override {
    for (auto& plugin : app_->plugins) plugin->on_run_event(handle_, RunEvent::Reopen);
  }

  void on_loop_ending() override {
    for (auto& plugin : app_->plugins) plugin->on_run_event(handle_, RunEvent::Exit);
  }

  std::optional<AppResponse> on_app_request(const std::string& path) override {
    if (!app_->context.assets) return std::nullopt;
    std::string key = path == "/" ? "/index.html" : path;
    auto content = app_->context.assets->get(key);
    if (!content) return AppResponse{404, "text/plain", {}};
    return AppResponse{200, std::string(support::mime::media_type(key)), std::move(*content)};
  }

 private:
  void emit_window_event(const std::string& window_label, const WindowEvent& event) {
    // Copy the handlers out so that a handler may register others or take the registry.
    std::vector<std::function<void(const WindowEvent&)>> handlers;
    if (auto registry = app_->registry.lock()) {
      auto it = (*registry)->windows.find(window_label);
      if (it != (*registry)->windows.end()) handlers = it->second.handlers;
    }
    for (auto& h : handlers) h(event);
  }

  std::shared_ptr<AppInner> app_;
  AppHandle handle_;
  std::function<support::Result<void, std::string>(const AppHandle&)> setup_;
  std::optional<Error> failure_;
};

}  // namespace

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(std::function<support::Result<void, std::string>(const AppHandle&)> hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_created(std::function<void(const AppHandle&)> hook) {
  on_created_ = std::move(hook);
  return *this;
}

HostResult<void> Builder::run(Context context, std::shared_ptr<Backend> backend) {
  auto app = std::make_shared<AppInner>(std::move(context), std::move(backend));
  // However run() ends, the application's tasks end before it returns: a task never holds
  // the application past this call, so its last reference goes on this thread.
  struct JoinTasks {
    AppInner& app;
    ~JoinTasks() {
      app.tasks.stop_and_join();
      app.commands.close();
    }
  } join_tasks{*app};
  app->main_thread = std::this_thread::get_id();
  // The host's own plugins first, then the application's, in registration order.
  app->plugins = core::core_plugins();
  for (auto& plugin : plugins_) app->plugins.push_back(std::move(plugin));
  plugins_.clear();
  // A launch that finds the application running hands over before any plugin is set up:
  // it must neither serve, download nor write anything of the running instance's.
  BackendConfig config;
  config.identifier = app->context.identifier;
  config.product_name = app->context.product_name;
  config.version = app->context.package_info.version;
  config.default_window_icon = app->context.default_window_icon;
  config.global_scripts = app->context.global_scripts;
  const auto& all_settings = app->context.plugin_settings;
  config.inspector =
      core::inspector_enabled(all_settings.is_object() && all_settings.contains("webview")
                                  ? all_settings.at("webview")
                                  : nlohmann::json())
          .value_or(false);
  auto claimed = app->backend->claim_instance(config);
  if (!claimed) return support::err(Error{claimed.error()});
  if (!*claimed) return {};
  AppHandle handle(app);
  if (on_created_) on_created_(handle);

  for (auto& plugin : app->plugins) {
    const std::string name = plugin->name();
    const auto& settings = app->context.plugin_settings;
    nlohmann::json entry =
        settings.is_object() && settings.contains(name) ? settings.at(name) : nlohmann::json();
    if (auto r = plugin->read_settings(entry); !r)
      return support::err(
          Error{"failed to read the plugin settings entry \"" + name + "\": " + r.error()});
    if (auto r = plugin->setup(handle); !r)
      return support::err(Error{"failed to set up plugin \"" + name + "\": " + r.error()});
  }

  Dispatcher dispatcher(app, std::move(setup_));
  auto ran = app->backend->run(dispatcher, config);
  // The loop is over: the application's tasks are asked to stop and waited for, so that
  // none outlives the application. Waits for the main thread fail from now on. Commands
  // still queued for the pool's threads are dropped unrun.
  app->tasks.stop_and_join();
  app->commands.close();
  if (!ran) return support::err(Error{ran.error()});
  if (dispatcher.failure()) return support::err(*dispatcher.failure());
  return {};
}

}  // namespace host
