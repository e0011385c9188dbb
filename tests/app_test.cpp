// The assembled application on the headless backend, against a loopback publisher that
// serves the sample web apps as archives made by `zip`: start-up, default window, splash,
// exit save, restore and reopen, settings and context failures, page command dispatch and
// the menu actions.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/run.h"
#include "context/context.h"
#include "support/log.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/window_manager/test_support.h"

namespace {

using namespace std::chrono_literals;
using window_manager_plugin::VersionManager;
using window_manager_plugin::WindowManager;
using window_manager_plugin::window_manager::TestAccess;

// The application identifier, the folder name under each XDG directory that Home's paths point
// into.
constexpr const char* kIdentifier = "com.tessmark.fenlo.vesk.zarn";
// Each name is zipped from fixtures/ and listed in init.json. The bezel app's view is the tab bar;
// the lantor site is what the default tab shows.
const std::vector<std::string> kApps = {"vesk-lantor-site", "vesk-zarn-bezel", "vesk-zarn-menu"};

using testing_support::eventually;

// Position of the first exactly equal line, or npos. Tests compare with npos to check that a
// message is present or absent.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? std::string::npos : static_cast<std::size_t>(it - lines.begin());
}

// The sample web apps published as "<app>/1.0.0.zip" (made by `zip` from fixtures/) with an
// "init.json" naming them; the document can be held back to make a start slow.
class Publisher {
 public:
  // zip -X leaves out extra file attributes. A failing zip is recorded as a test failure but
  // construction carries on.
  explicit Publisher(std::chrono::milliseconds init_delay = 0ms) {
    for (const auto& app : kApps) {
      std::filesystem::create_directories(dir_ / app);
      const std::string cmd = "cd '" VZ_SOURCE_DIR "/fixtures/" + app + "' && zip -q -r -X '" +
                              (dir_ / app / "1.0.0.zip").string() + "' .";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Both routes are registered before start(). The static mount serves the archives, and
    // init.json points assetBaseUrls back at this same server.
    http_.server().set_mount_point("/", dir_.path().string());
    http_.server().Get("/init.json",
                       [this, init_delay](const httplib::Request&, httplib::Response& res) {
                         // The delay runs inside the handler, so the application's fetch of
                         // init.json blocks for that long before any window exists.
                         http_.wait_or_stop(init_delay);
                         nlohmann::json doc = {{"versions", nlohmann::json::object()},
                                               {"assetBaseUrls", {http_.url()}}};
                         for (const auto& app : kApps) doc["versions"][app] = "1.0.0";
                         res.set_content(doc.dump(), "application/json");
                       });
    http_.start();
  }
  std::string init_url() const { return http_.url("/init.json"); }

 private:
  testing_support::TempDir dir_{"vz-publisher"};
  // Declared after dir_, so it is destroyed first, before the served directory is removed.
  testing_support::HttpFixture http_;
};

// The application's context, its init configuration fetched from `init_urls` and its release
// feed on a loopback port where nothing listens.
host::Context app_context(const std::vector<std::string>& init_urls) {
  // The test that checks the updater log looks for exactly this endpoint URL.
  auto context = vesk_zarn::generate_context().to_host();
  context.plugin_settings["window-manager"]["init_config_urls"] = init_urls;
  context.plugin_settings["updater"]["endpoints"] = {"https://127.0.0.1:1/releases/latest.json"};
  return context;
}

// The standard directories of one test (config and data apart, as on Linux).
struct Home {
  // Members are initialised before the body runs, so dir already exists here. setenv overwrites,
  // so each test's Home replaces the variables of the previous one for the whole process.
  Home() {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  }
  // These mirror where the application puts its files: config/<id>, data/<id> and state/<id>/logs.
  std::filesystem::path config() const { return dir / "config" / kIdentifier; }
  std::filesystem::path data() const { return dir / "data" / kIdentifier; }
  std::filesystem::path logs() const { return dir / "state" / kIdentifier / "logs"; }
  testing_support::TempDir dir{"vz-home"};
};

// vesk_zarn::run on the headless backend, on a thread of its own.
class AppRun {
 public:
  // The default 30 s splash delay keeps the splash hidden in ordinary starts. The constructor
  // waits up to 10 s for on_created to hand over the AppHandle.
  explicit AppRun(const host::Context& context, std::chrono::milliseconds splash_delay = 30s)
      : backend_(std::make_shared<host::headless::HeadlessBackend>()) {
    vesk_zarn::RunOptions options;
    options.backend = backend_;
    options.make_context = [context] { return context; };
    options.plugin.splash_delay = splash_delay;
    options.on_created = [this](const host::AppHandle& app) { app_promise_.set_value(app); };
    // options is moved into the task because run takes it by value; mutable allows moving it again
    // into run.
    exit_code_ = std::async(std::launch::async, [options = std::move(options)]() mutable {
      return vesk_zarn::run(std::move(options));
    });
    auto app = app_promise_.get_future();
    if (app.wait_for(10s) == std::future_status::ready) app_ = app.get();
    // Polls every 10 ms until the backend reports its loop running, or stops early if run has
    // already returned (a failed start), so the constructor never waits on a loop that will not
    // come.
    while (!backend_->wait_until_running(10ms) &&
           exit_code_.wait_for(0ms) != std::future_status::ready) {
    }
  }
  // Without stop, the async future's destructor would block on a loop nobody asked to end.
  ~AppRun() { stop(); }

  host::headless::HeadlessBackend& backend() { return *backend_; }
  const host::AppHandle& app() { return *app_; }
  std::uint16_t port() { return app_->try_state<VersionManager>()->port(); }

  // The application windows (not the splash window) that are alive.
  std::vector<host::headless::WindowInfo> app_windows() {
    std::vector<host::headless::WindowInfo> out;
    for (auto& w : backend_->windows())
      if (w.label != "splashscreen" && !w.destroyed) out.push_back(w);
    return out;
  }
  // Waits for the first application window with its tab bar and one tab; their web views,
  // the tab bar first.
  std::vector<host::headless::WebviewInfo> wait_for_window() {
    // views is overwritten on each try, so after eventually it holds the last try's list. Its
    // result is not checked here, so callers assert the size.
    std::vector<host::headless::WebviewInfo> views;
    eventually([&] {
      auto windows = app_windows();
      if (windows.empty()) return false;
      views = backend_->webviews_of(windows.front().label);
      // Built and registered with the window manager (only registered windows are saved).
      auto manager = app_->try_state<WindowManager>();
      return views.size() >= 2 && manager && TestAccess::window_count(*manager) >= 1;
    });
    // Moves the bezel (tab bar) views to the front and keeps the others in their order, so index 1
    // is the tab.
    std::stable_partition(views.begin(), views.end(), [](const host::headless::WebviewInfo& v) {
      return v.url.find("/vesk-zarn-bezel/") != std::string::npos;
    });
    return views;
  }

  // Ends the loop (Quit) and returns the exit code.
  int stop() {
    // Runs only once. exit is asked only while a handle exists and the loop has not ended. get()
    // blocks until run returns, and the handle is then dropped, so app() and port() must not be
    // used afterwards.
    if (!stopped_) {
      stopped_ = true;
      if (app_ && !backend_->has_ended()) app_->exit();
      code_ = exit_code_.get();
      app_.reset();
    }
    return code_;
  }

 private:
  std::shared_ptr<host::headless::HeadlessBackend> backend_;
  std::promise<host::AppHandle> app_promise_;
  std::optional<host::AppHandle> app_;
  std::future<int> exit_code_;
  bool stopped_ = false;
  int code_ = -1;
};

// Parsing without exceptions gives a discarded value for a missing or malformed file, so the size
// assertion fails and prints the dump instead of throwing.
nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

TEST(App, StartsWithTheDefaultWindowServedLocallyAndSavesAtExit) {
  Home home;
  Publisher publisher;
  // Created before AppRun so it catches the application's lines from start-up on.
  support::log::Capture log;
  AppRun run(app_context({publisher.init_url()}));
  auto views = run.wait_for_window();
  ASSERT_EQ(views.size(), 2u);
  const std::string port = std::to_string(run.port());
  EXPECT_EQ(views[0].url, "http://localhost:" + port + "/vesk-zarn-bezel/");
  EXPECT_EQ(views[1].url, "http://localhost:" + port + "/vesk-lantor-site/");
  EXPECT_TRUE(views[1].visible);

  // The local server answers the tab's page from the mounted archive.
  httplib::Client client("127.0.0.1", run.port());
  auto page = client.Get("/vesk-lantor-site/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1 id=\"title\">Lantor</h1>"), std::string::npos);

  // The splash window was built and closed by the ready signal, never shown.
  ASSERT_TRUE(eventually([&] {
    auto splash = run.backend().window("splashscreen");
    return splash && splash->destroyed;
  }));
  auto splash_lines = log.messages("window_manager_plugin::splash_screen");
  EXPECT_EQ(index_of(splash_lines, "Show splash screen"), std::string::npos);
  EXPECT_NE(index_of(splash_lines, "Close splash screen"), std::string::npos);

  // Exactly one message under the bare "vesk_zarn" category.
  EXPECT_EQ(log.messages("vesk_zarn"),
            std::vector<std::string>{"Application started - version: 0.84.0"});
  // The descriptor limit was looked at (and raised where the hard limit allowed) once.
  auto limits = log.messages("vesk_zarn::limits");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_TRUE(limits[0].starts_with("Raised the open file limit from ") ||
              limits[0].starts_with("Open file limit: "))
      << limits[0];
  // The start-up task started the self-update loop, which asked the configured feed.
  EXPECT_TRUE(eventually([&] {
    return index_of(log.messages("host::plugins::updater"),
                    "checking for updates https://127.0.0.1:1/releases/latest.json") !=
           std::string::npos;
  }));
  auto menu = run.backend().menu();
  ASSERT_TRUE(menu);
  std::vector<std::string> titles;
  for (const auto& item : menu->items) titles.push_back(item.text);
  EXPECT_EQ(titles,
            (std::vector<std::string>{"VESK Zarn", "File", "Edit", "View", "Window", "Help"}));

  // Read before stop, while the window is still alive.
  const std::string label = run.app_windows().front().label;
  EXPECT_EQ(run.stop(), 0);
  EXPECT_NE(index_of(log.messages("window_manager_plugin"),
                     "Application exit - saving all window states"),
            std::string::npos);
  auto state = read_json(home.config() / "window-state.json");
  ASSERT_EQ(state["windows"].size(), 1u) << state.dump();
  EXPECT_EQ(state["windows"][0]["id"], label);
  EXPECT_EQ(state["windows"][0]["tabs"][0]["url"], "http://localhost/vesk-lantor-site/");
  // The log file in the log directory holds the same lines.
  std::ifstream file(home.logs() / "app.log");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_NE(text.find("[vesk_zarn][INFO] Application started - version: 0.84.0"),
            std::string::npos);
}

TEST(App, RestoresTheSavedLayoutAndShowsAWindowOnReopen) {
  Home home;
  Publisher publisher;
  std::string label;
  {
    AppRun first(app_context({publisher.init_url()}));
    ASSERT_EQ(first.wait_for_window().size(), 2u);
    label = first.app_windows().front().label;
    ASSERT_EQ(first.stop(), 0);
  }
  AppRun second(app_context({publisher.init_url()}));
  ASSERT_EQ(second.wait_for_window().size(), 2u);
  ASSERT_EQ(second.app_windows().size(), 1u);
  EXPECT_EQ(second.app_windows().front().label, label);

  auto window = second.app().get_window(label);
  ASSERT_TRUE(window);
  window->hide();
  ASSERT_TRUE(eventually([&] { return !second.backend().window(label)->visible; }));
  // A reopen (as from a dock click) must show the hidden window again.
  second.backend().inject_reopen();
  EXPECT_TRUE(eventually([&] { return second.backend().window(label)->visible; }));
}

TEST(App, QuittingBeforeAnyWindowWasBuiltKeepsTheSavedLayout) {
  Home home;
  const std::string saved =
      R"({"windows": [{"id": "w1", "active_tab_id": "t1", "tabs": [{"id": "t1", "url": "http://localhost/x/"}],)"
      R"( "width": 800, "height": 600, "x": 0, "y": 0, "maximized": false, "visible": true, "fullscreen": false}]})";
  testing_support::put_file(home.config() / "window-state.json", saved);
  // 3 s is far longer than the stop that follows, so exit happens while the start-up task is still
  // waiting for init.json.
  Publisher publisher(3000ms);  // the start-up task waits here, before any window is built
  support::log::Capture log;
  AppRun run(app_context({publisher.init_url()}));
  EXPECT_EQ(run.stop(), 0);
  EXPECT_TRUE(run.app_windows().empty());
  EXPECT_NE(index_of(log.messages("window_manager_plugin"),
                     "Application exit - saving all window states"),
            std::string::npos);
  // The exit save ran but left the file byte for byte as it was, so no empty layout replaced the
  // saved one.
  EXPECT_EQ(testing_support::file_content(home.config() / "window-state.json"), saved);
}

TEST(App, ACacheThatCannotStartStillOpensTheDefaultWindowThenEndsTheSplash) {
  Home home;
  support::log::Capture log;
  // With no init URLs the cache cannot start; the ordering check below shows the failure is logged
  // before the splash ends.
  AppRun run(app_context({}));
  ASSERT_EQ(run.wait_for_window().size(), 2u);
  ASSERT_TRUE(eventually([&] {
    return index_of(log.messages("window_manager_plugin::splash_screen"),
                    "Splash screen ready signal received") != std::string::npos;
  }));
  auto lines = log.lines();
  auto failed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[window_manager_plugin][ERROR] Failed to initialize app cache: ") !=
           std::string::npos;
  });
  auto ready = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("Splash screen ready signal received") != std::string::npos;
  });
  ASSERT_NE(failed, lines.end());
  // Both iterators point into the same vector, so comparing them compares log order.
  EXPECT_LT(failed, ready);
}

TEST(App, ASlowStartShowsTheSplashUntilTheWindowsAreUp) {
  Home home;
  // The 1500 ms hold on init.json outlasts the 200 ms splash delay, so the splash must show while
  // no application window exists.
  Publisher publisher(1500ms);
  AppRun run(app_context({publisher.init_url()}), 200ms);
  ASSERT_TRUE(eventually([&] {
    auto splash = run.backend().window("splashscreen");
    return splash && splash->visible;
  }));
  EXPECT_TRUE(run.app_windows().empty());
  ASSERT_EQ(run.wait_for_window().size(), 2u);
  EXPECT_TRUE(eventually([&] { return run.backend().window("splashscreen")->destroyed; }));
}

TEST(App, FailedStartsEndWithCode101AndTheReason) {
  Home home;
  struct Case {
    const char* name;
    std::function<host::Context()> make;
    std::string stderr_text;
  };
  auto without_settings = [] {
    auto c = app_context({});
    c.plugin_settings.erase("window-manager");
    return c;
  };
  auto bad_interval = [] {
    auto c = app_context({});
    c.plugin_settings["window-manager"]["check_update_interval"] = 100.0;
    return c;
  };
  const std::vector<Case> cases = {
      {"no settings entry", without_settings,
       "error while running the application: failed to read the plugin settings entry "
       "\"window-manager\": "
       "invalid type: null, expected struct Config\n"},
      {"interval with a fraction", bad_interval,
       "error while running the application: failed to read the plugin settings entry "
       "\"window-manager\": "
       "invalid type: floating point `100.0`, expected u64\n"},
      {"context build fails",
       []() -> host::Context { throw vesk_zarn::ContextBuildError("bad constant"); },
       "the generated application context failed during its creation\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_zarn::RunOptions options;
    options.backend = std::make_shared<host::headless::HeadlessBackend>();
    options.make_context = c.make;
    testing::internal::CaptureStderr();
    // run is called on this thread, without AppRun, because these starts end before any loop runs.
    const int code = vesk_zarn::run(std::move(options));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    EXPECT_EQ(err, c.stderr_text);
  }
}

TEST(App, DispatchesPageCommandsByName) {
  Home home;
  Publisher publisher;
  AppRun run(app_context({publisher.init_url()}));
  auto views = run.wait_for_window();
  ASSERT_EQ(views.size(), 2u);
  const auto& tab = views[1];
  const std::string page = tab.url;
  // Sends the call as the tab's own page (its label and URL) and blocks on the answer.
  auto call = [&](const std::string& command, nlohmann::json args) {
    return run.backend()
        .send_call(tab.label, page, "plugin:window-manager|" + command, std::move(args))
        .get();
  };

  struct Case {
    std::string command;
    nlohmann::json args;
    std::string error;
  };
  // Covers, in order, an unknown command, one the permission list refuses, a missing argument, and
  // an add_tab whose body fails.
  const std::vector<Case> failures = {
      {"update_tab_title", {{"title", "x"}}, "Command update_tab_title not found"},
      {"close_window", nlohmann::json::object(),
       "Command plugin:window-manager|close_window not allowed by ACL"},
      {"switch_tab", nlohmann::json::object(),
       "invalid args `tabId` for command `switch_tab`: command switch_tab missing required key "
       "tabId"},
      {"add_tab", {{"url", "not a url"}}, "failed to receive message"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }

  // A task command and an at-once command both reach their bodies.
  auto added = call("add_tab", {{"url", "http://localhost/vesk-lantor-site/notes.html"}});
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(added->is_string());
  auto switched = call("switch_tab", {{"tabId", tab.label}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_TRUE(run.backend().webview(tab.label)->visible);
  EXPECT_FALSE(run.backend().webview(added->get<std::string>())->visible);
}

// The OS threads of this process, as the kernel counts them.
int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Opening and closing tabs costs threads only while a command runs: once 20 tabs were
// opened, and again once they were closed, the application runs the tasks it ran before
// (the update loop, the periodic check, the layout saver, the splash delay) and the process
// has no more threads than it had. (It may have fewer: a thread of a start-up task that has
// just ended can still be counted at the start.)
TEST(App, OpeningAndClosingTabsLeavesNoTaskOrThreadBehind) {
  Home home;
  Publisher publisher;
  // A one-hour splash delay keeps the splash-delay task running for the whole test, as one of the
  // four counted.
  AppRun run(app_context({publisher.init_url()}), std::chrono::hours(1));
  auto views = run.wait_for_window();
  ASSERT_EQ(views.size(), 2u);
  const auto& tab = views[1];
  auto call = [&](const std::string& command, nlohmann::json args) {
    return run.backend()
        .send_call(tab.label, tab.url, "plugin:window-manager|" + command, std::move(args))
        .get();
  };
  constexpr std::size_t kLongRunning = 4;
  // The baseline is taken only once the start-up tasks have finished, so later counts compare like
  // with like.
  ASSERT_TRUE(eventually([&] { return run.app().running_tasks() == kLongRunning; }))
      << run.app().running_tasks() << " tasks";
  const int threads = process_threads();
  auto settled = [&] {
    // Back to the four tasks, and the thread count not above the baseline.
    return run.app().running_tasks() == kLongRunning && process_threads() <= threads;
  };

  std::vector<std::string> added;
  for (int i = 0; i < 20; ++i) {
    auto id = call("add_tab", {{"url", "http://localhost/vesk-lantor-site/notes.html"}});
    ASSERT_TRUE(id) << id.error();
    added.push_back(id->get<std::string>());
  }
  EXPECT_TRUE(eventually(settled)) << run.app().running_tasks() << " tasks, " << process_threads()
                                   << " threads, " << threads << " at the start";
  for (const auto& id : added) {
    auto closed = call("close_tab", {{"tabId", id}});
    ASSERT_TRUE(closed) << closed.error();
  }
  EXPECT_TRUE(eventually(settled)) << run.app().running_tasks() << " tasks, " << process_threads()
                                   << " threads, " << threads << " at the start";
  // Copied because stop() drops AppRun's handle.
  const host::AppHandle app = run.app();
  EXPECT_EQ(run.stop(), 0);
  // The loop has ended: every task was stopped and joined.
  EXPECT_EQ(app.running_tasks(), 0u);
}

TEST(App, MenuActionsClearAndOpenTheFolders) {
  Home home;
  testing_support::TempDir bin("vz-bin");
  const auto opened = bin / "opened.txt";
  {
    // A fake xdg-open that appends its argument to opened.txt. owner_all makes it executable, and
    // prepending its folder to PATH makes the application find it first.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);

  support::log::Capture log;
  AppRun run(app_context({}));
  ASSERT_EQ(run.wait_for_window().size(), 2u);
  // sync lets the loop handle the injected item, so the file checks right after see its effect.
  // The openers' output is waited for separately.
  auto choose = [&](const std::string& id) {
    run.backend().inject_menu_item(id);
    run.backend().sync();
  };

  std::filesystem::create_directories(home.data() / "appCache" / "x");
  std::filesystem::create_directories(home.config());
  for (const char* name : {"window-state.json", "app-state.json", "other.json"})
    std::ofstream(home.config() / name) << "{}";
  choose("clear_cache");
  EXPECT_FALSE(std::filesystem::exists(home.data()));
  // The state files go with the archives they describe; nothing else of the config folder.
  EXPECT_FALSE(std::filesystem::exists(home.config() / "window-state.json"));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "app-state.json"));
  EXPECT_TRUE(std::filesystem::exists(home.config() / "other.json"));
  // Neither the repeat nor the unknown id adds a message, so exactly two remain.
  choose("clear_cache");  // nothing left to clear: nothing logged
  choose("unknown");
  EXPECT_EQ(log.messages("vesk_zarn"),
            (std::vector<std::string>{"Application started - version: 0.84.0",
                                      "Cache cleared successfully"}));

  choose("open_cache");
  // Opening the cache folder creates it again after the clear.
  EXPECT_TRUE(std::filesystem::is_directory(home.data()));
  choose("open_logs");
  auto opened_count = [&] {
    const std::string text = testing_support::file_content(opened);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(eventually([&] { return opened_count() == 2; }));
  // The two openers run on their own, in either order.
  std::vector<std::string> paths;
  std::istringstream lines_in(testing_support::file_content(opened));
  for (std::string line; std::getline(lines_in, line);) paths.push_back(line);
  // Sorted because the openers may finish in either order.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{home.data().string(), home.logs().string()}));

  ::setenv("PATH", "/nonexistent", 1);
  choose("open_logs");
  ::setenv("PATH", old_path.c_str(), 1);
  auto lines = log.messages("vesk_zarn");
  EXPECT_EQ(
      lines.back(),
      "Failed to open logs folder: cannot start xdg-open: No such file or directory (os error 2)");
}

TEST(App, OpenFileLimitIsRaisedToTheHardLimitWithinTheBound) {
  constexpr rlim_t kInf = RLIM_INFINITY;
  struct Case {
    rlim_t soft, hard, expected;
  };
  // A soft limit below the hard one rises to it, capped at 65536; a soft limit never goes down.
  // Example: {1024, 1048576} gives 65536 by the cap, {100000, 200000} stays at 100000, and {0, 10}
  // gives 10.
  const std::vector<Case> cases = {
      {1024, 4096, 4096},     {1024, kInf, 65536},      {1024, 1048576, 65536}, {1024, 1024, 1024},
      {100000, kInf, 100000}, {100000, 200000, 100000}, {kInf, kInf, kInf},     {0, 10, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk_zarn::raised_open_file_limit(c.soft, c.hard), c.expected)
        << c.soft << " " << c.hard;
  }

  // The process's own limit: lowered here, raised back by the call, left alone by a second.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The hard limit must be at least 64, since a soft limit cannot be set above it.
  ASSERT_GE(original.rlim_max, rlim_t{64});
  rlimit lowered = original;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The expected result comes from the pure function, so the test holds whatever hard limit the
  // machine has. A hard limit of exactly 64 gives "Open file limit: 64".
  const rlim_t wanted = vesk_zarn::raised_open_file_limit(64, original.rlim_max);
  const std::string hard =
      " (hard limit: " +
      (original.rlim_max == kInf ? std::string("unlimited") : std::to_string(original.rlim_max)) +
      ")";
  auto raised = vesk_zarn::raise_open_file_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, wanted);
  EXPECT_EQ(now.rlim_max, original.rlim_max);
  EXPECT_FALSE(raised.failed);
  EXPECT_EQ(raised.text, wanted == 64 ? "Open file limit: 64" + hard
                                      : "Raised the open file limit from 64 to " +
                                            std::to_string(wanted) + hard);
  // The second call finds the limit already at the wanted value and only reports it.
  auto again = vesk_zarn::raise_open_file_limit();
  EXPECT_EQ(again.text, "Open file limit: " + std::to_string(wanted) + hard);
  // Puts back the limits the process had before the test.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
