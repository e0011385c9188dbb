/*
 * Reads the plugin's settings in two steps and starts the plugin from them. First a RawConfig
 * record is read, in which every URL must parse as an absolute URL. It is then turned into Config,
 * which holds plain URLs and a seconds interval. The WindowManagerPlugin made by init() keeps the
 * parsed Config from read_settings until setup. read_settings must succeed before setup, and setup
 * checks this. hooks::setup resolves the state paths and creates the splash screen, the
 * VersionManager and the shared WindowManager. It registers both managers with the application and
 * spawns the start-up task. Run events and page commands pass straight to on_event and
 * invoke_handler.
 */
#include "plugin/window_manager_plugin.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "host/runtime/runtime.h"
#include "plugin/app_updater.h"
#include "plugin/window_manager/commands.h"
#include "support/check.h"
#include "support/log.h"

namespace window_manager_plugin {
namespace detail {

// A URL setting: a JSON string holding an absolute URL.
struct SettingsUrl {
  std::optional<support::url::Url> url;  // always set after a successful read
};

}  // namespace detail
}  // namespace window_manager_plugin

namespace support::json {

// Anything other than a JSON string fails as an invalid type naming `expected`. A string that
// Url::parse refuses fails as an invalid value that carries the parser's reason. For example,
// "vesk-zarn-bezel/" gives "expected relative URL without a base".
template <>
struct Traits<window_manager_plugin::detail::SettingsUrl> {
  static constexpr std::string_view expected = "a string representing an URL";
  static Result<window_manager_plugin::detail::SettingsUrl, Error> read(const Value& v) {
    if (v.kind() != Value::Kind::String) return err(v.invalid_type(expected));
    auto parsed = url::Url::parse(v.as_string());
    if (!parsed) return err(v.invalid_value(parsed.error().reason));
    return window_manager_plugin::detail::SettingsUrl{std::move(*parsed)};
  }
};

}  // namespace support::json

namespace window_manager_plugin {
namespace detail {

// Config as read, before its values take their final types.
struct RawConfig {
  SettingsUrl default_url;
  SettingsUrl bezel_url;
  SettingsUrl menu_url;
  std::vector<std::string> init_config_urls;
  // Whole seconds as an unsigned integer: the reader refuses negative numbers and numbers with a
  // fraction, such as -5 or 100.0.
  std::uint64_t check_update_interval = 0;
  bool ignore_local_server = false;

  // Built once, on first use. Each field's key is its JSON key. The tests give the array form's
  // values in this same order.
  static const support::json::Record<RawConfig>& json_record() {
    static const auto record =
        support::json::Record<RawConfig>("Config")
            .field("default_url", &RawConfig::default_url)
            .field("bezel_url", &RawConfig::bezel_url)
            .field("menu_url", &RawConfig::menu_url)
            .field("init_config_urls", &RawConfig::init_config_urls)
            .field("check_update_interval", &RawConfig::check_update_interval)
            .field("ignore_local_server", &RawConfig::ignore_local_server);
    return record;
  }
};

}  // namespace detail

namespace {

constexpr std::string_view kTarget = "window_manager_plugin";
constexpr const char* kStateFileName = "window-state.json";

// The host plugin "window-manager". Main thread only, as the host calls it.
class WindowManagerPlugin final : public host::Plugin {
 public:
  WindowManagerPlugin(std::string state_file_name, Options options)
      : state_file_name_(std::move(state_file_name)), options_(options) {}

  std::string name() const override { return "window-manager"; }

  support::Result<void, std::string> read_settings(const nlohmann::json& settings) override {
    auto config = Config::from_value(settings);
    if (!config) return support::err(config.error().text());
    // A later successful read replaces the earlier config. A failed read leaves the earlier config
    // in place.
    config_.emplace(std::move(*config));
    return {};
  }

  support::Result<void, std::string> setup(const host::AppHandle& app) override {
    // read_settings must have succeeded first. Because setup moves the config out, a second setup
    // without a new read finds config_ empty.
    VZ_CHECK(config_, "setup before the settings were read");
    Config config = std::move(*config_);
    config_.reset();  // consumed: the managers keep copies of what they need
    return hooks::setup(app, std::move(config), state_file_name_, options_);
  }

  void on_run_event(const host::AppHandle& app, host::RunEvent event) override {
    hooks::on_event(app, event);
  }

  bool invoke(host::Invoke call) override { return hooks::invoke_handler(std::move(call)); }

 private:
  std::string state_file_name_;
  Options options_;
  std::optional<Config> config_;
};

}  // namespace

support::Result<Config, support::json::Error> Config::read(const support::json::Value& value) {
  auto raw = TRY(support::json::read<detail::RawConfig>(value));
  // Dereferencing each url is sound, because a successful read of SettingsUrl always sets it. The
  // interval keeps its number: 100 becomes std::chrono::seconds(100).
  return Config{std::move(*raw.default_url.url),
                std::move(*raw.bezel_url.url),
                std::move(*raw.menu_url.url),
                std::move(raw.init_config_urls),
                std::chrono::seconds(raw.check_update_interval),
                raw.ignore_local_server};
}

support::Result<Config, support::json::Error> Config::from_value(const nlohmann::json& value) {
  return read(support::json::Value::from_nlohmann(value));
}

std::unique_ptr<host::Plugin> init(Options options) {
  return std::make_unique<WindowManagerPlugin>(kStateFileName, options);
}

namespace hooks {

support::Result<void, std::string> setup(const host::AppHandle& app, Config config,
                                         const std::string& state_file_name,
                                         const Options& options) {
  // Each location is resolved before anything is created, so a failed lookup returns its error
  // text with no manager made. The paths are: the state file name (from init) under the config
  // dir, "appCache" under the data dir, and "app-state.json" under the config dir.
  auto config_dir = app.app_config_dir();
  if (!config_dir) return support::err(config_dir.error().text());
  std::filesystem::path state_file = *config_dir / state_file_name;
  auto data_dir = app.app_data_dir();
  if (!data_dir) return support::err(data_dir.error().text());
  std::filesystem::path cache_dir = *data_dir / "appCache";
  // Resolved again for the cache state file, as its own step.
  auto config_dir_again = app.app_config_dir();
  if (!config_dir_again) return support::err(config_dir_again.error().text());
  std::filesystem::path cache_state_file = *config_dir_again / "app-state.json";

  auto splash = SplashScreen::create(app, options.splash_delay);

  // Requests end with the application: quitting never waits for a server.
  support::http::Options http;
  http.stop = app.stop_token();
  auto created = VersionManager::create(
      cache_dir, cache_state_file, config.init_config_urls,
      static_cast<std::uint64_t>(config.check_update_interval.count()), http);
  if (!created)
    return support::err(created.error().text());  // the splash tasks hold their own references

  // With ignore_local_server set, the window manager is given port 0 instead of the version
  // manager's local server port.
  const std::uint16_t port = config.ignore_local_server ? 0 : created->port;
  auto window_manager = std::make_shared<WindowManager>(
      state_file, std::move(config.default_url), std::move(config.bezel_url),
      std::move(config.menu_url), port, app, options.save_quiet_period);

  // The window manager is registered here so that on_event can later reach it through
  // AppHandleExt::window_manager.
  app.manage(window_manager);
  app.manage(created->manager);

  // The task owns copies of the handle and the shared managers, so they outlive this hook. It
  // ignores its own stop token; startup checks the application's token instead.
  auto started = app.spawn("startup", [handle = app, vm = created->manager, window_manager,
                                       splash = std::move(splash),
                                       pause = options.update_pause](std::stop_token) mutable {
    startup(std::move(handle), std::move(vm), std::move(window_manager), std::move(splash), pause);
  });
  if (!started) return support::err(started.error().text());
  return {};
}

void startup(host::AppHandle app, std::shared_ptr<VersionManager> version_manager,
             std::shared_ptr<WindowManager> window_manager, std::shared_ptr<SplashScreen> splash,
             std::chrono::milliseconds update_pause) {
  // The self-update loop starts first, with update_pause between its cycles, and does not wait for
  // the cache.
  AppUpdater::start_updates(app, update_pause);
  // Once the application is ending, its requests end unfinished and no window can be built:
  // what is left of the start-up has nothing to do.
  const std::stop_token ending = app.stop_token();
  // This blocks the task until the web-app cache is initialized or has failed.
  auto initialized = version_manager->initialize(app.spawner());
  if (ending.stop_requested()) return;
  // A cache failure is only logged. The windows are still initialized and the splash screen is
  // still told it is ready.
  if (!initialized)
    support::log::error(kTarget, "Failed to initialize app cache: {}", initialized.error().text());
  window_manager->initialize();
  // The splash screen gets its ready signal last, after the windows exist.
  splash->set_ready();
}

void on_event(const host::AppHandle& app, host::RunEvent event) {
  switch (event) {
    case host::RunEvent::Exit: {
      support::log::info(kTarget, "Application exit - saving all window states");
      // Blocks the main thread until written; the save needs nothing from the event loop.
      auto manager = AppHandleExt::window_manager(app);
      // The state is saved before the windows close, so the save sees the layout while the windows
      // are still open.
      ignore_error(manager->save_state_immediately(), "a failed exit save is not reported");
      manager->close_windows();
      return;
    }
    case host::RunEvent::Reopen:
      AppHandleExt::window_manager(app)->reopen();
      return;
    // Ready needs no work from this plugin.
    case host::RunEvent::Ready:
      return;
  }
}

bool invoke_handler(host::Invoke call) {
  // Returns what dispatch returns: whether the call was one of the plugin's commands.
  return window_manager::commands::dispatch(std::move(call));
}

}  // namespace hooks

}  // namespace window_manager_plugin
