// Every command key the application's access table grants, called from one of its own
// pages on the headless backend: each must reach a plugin that runs in the application.
// The only keys left without one are those of the tray, which this application does not
// run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>

#include "app/run.h"
#include "context/context.h"
#include "host/headless/headless_backend.h"
#include "testing/temp_dir.h"
#include "testing/window_manager/test_support.h"

namespace {

using namespace std::chrono_literals;

// Granted, with no plugin in this application to answer them.
const std::set<std::string> kTrayKeys = {
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
};

std::string plugin_of(const std::string& key) {
  const auto start = std::string("plugin:").size();
  return key.substr(start, key.find('|') - start);
}

TEST(PageCommands, EveryGrantedKeyReachesAPluginExceptTheTray) {
  testing_support::TempDir home("vz-every-key");
  ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
  const vesk_zarn::Context generated = vesk_zarn::generate_context();
  const auto& table = generated.access->table().allowed_commands;
  ASSERT_EQ(table.size(), 122u);

  host::Context context = generated.to_host();
  // Nothing answers on port 1: the start-up fetches fail quietly in the background.
  context.plugin_settings["window-manager"]["init_config_urls"] = {"http://127.0.0.1:1/init.json"};
  context.plugin_settings["updater"]["endpoints"] = {"https://127.0.0.1:1/releases/latest.json"};
  auto backend = std::make_shared<host::headless::HeadlessBackend>();
  std::promise<host::AppHandle> created;
  std::atomic<int> restarts = 0;
  vesk_zarn::RunOptions options;
  options.backend = backend;
  options.make_context = [context] { return context; };
  options.plugin.splash_delay = 30s;
  options.on_created = [&created](const host::AppHandle& app) { created.set_value(app); };
  options.restart = [&restarts] {
    ++restarts;
    return 0;
  };
  auto exit_code =
      std::async(std::launch::async, [&options] { return vesk_zarn::run(std::move(options)); });
  auto app = created.get_future().get();
  ASSERT_TRUE(backend->wait_until_running(10s));

  auto call = [&](const std::string& key) {
    return backend->send_call("probe", "app://localhost/", key, nlohmann::json::object()).get();
  };
  std::set<std::string> unanswered;
  for (const auto& [key, entries] : table) {
    if (key == "plugin:process|restart") continue;  // last: it ends the application
    SCOPED_TRACE(key);
    const host::CallResult r = call(key);
    const std::string not_found = "plugin " + plugin_of(key) + " not found";
    const bool reached = r.has_value() || r.error() != not_found;
    if (!reached) unanswered.insert(key);
    EXPECT_EQ(reached, !kTrayKeys.contains(key));
  }
  EXPECT_EQ(unanswered, kTrayKeys);

  // The opener reads the scope the table gives it: web and mail links open, files do not.
  auto open = [&](const std::string& url) {
    return backend->send_call("probe", "app://localhost/", "plugin:opener|open_url", {{"url", url}})
        .get();
  };
  EXPECT_TRUE(open("https://docs.example.org/start").has_value());
  EXPECT_EQ(open("file:///etc/passwd").error(), "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(backend->opened().size(), 1u);

  // A restart answers the page, ends the loop through the exit path and starts again.
  const host::CallResult restarted = call("plugin:process|restart");
  EXPECT_TRUE(restarted.has_value()) << restarted.error();
  ASSERT_EQ(exit_code.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(exit_code.get(), 0);
  EXPECT_EQ(restarts, 1);
}

// A page's process.exit(code) ends the application through its exit path, and the process
// running it ends with that code: the parent sees it.
TEST(PageCommands, ExitCodeOfAPageReachesTheParentProcess) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer does not support starting threads in a forked child";
#endif
  testing_support::TempDir home("vz-exit-code");
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home.path() / "state").c_str(), 1);
    host::Context context = vesk_zarn::generate_context().to_host();
    context.plugin_settings["window-manager"]["init_config_urls"] = {
        "http://127.0.0.1:1/init.json"};
    context.plugin_settings["updater"]["endpoints"] = {"https://127.0.0.1:1/releases/latest.json"};
    auto backend = std::make_shared<host::headless::HeadlessBackend>();
    vesk_zarn::RunOptions options;
    options.backend = backend;
    options.make_context = [context] { return context; };
    options.plugin.splash_delay = 30s;
    auto code =
        std::async(std::launch::async, [&options] { return vesk_zarn::run(std::move(options)); });
    if (!backend->wait_until_running(10s)) ::_exit(90);
    auto answer =
        backend->send_call("probe", "app://localhost/", "plugin:process|exit", {{"code", 7}});
    if (answer.wait_for(10s) != std::future_status::ready || !answer.get().has_value()) ::_exit(91);
    if (code.wait_for(30s) != std::future_status::ready) ::_exit(92);
    ::_exit(code.get());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
