// The application on the desktop backend, as users meet it across launches: restored window
// sizes and positions that hold over restarts, the restored active tab on screen, keys that
// follow a tab switched by click, a splash that ends with start-up, a second launch that hands
// over to the running instance, and the layout saved when the process is told to end, at once
// even with a request to a server pending.
// Every launch is the helper app_launch in a process of its own (see its header for the
// scenes), under one virtual X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/x11_desktop.h"
#include "testing/xvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing_support::find_program;

constexpr const char* kIdentifier = "com.tessmark.fenlo.vesk.zarn";
constexpr const char* kNowhere = "http://127.0.0.1:1/init.json";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The standard directories of one test, config and data apart as on Linux.
struct Home {
  Home() {
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  fs::path config() const { return dir / "config" / kIdentifier; }
  fs::path data() const { return dir / "data" / kIdentifier; }
  fs::path log() const { return dir / "state" / kIdentifier / "logs" / "app.log"; }
  testing_support::TempDir dir{"vz-gtk-app"};
};

// One launch of the application; its output goes to `out`.
class Launch {
 public:
  Launch(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> all{VZ_APP_LAUNCH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, VZ_APP_LAUNCH, &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launch() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The exit code, or nullopt when the process did not end within `limit` (or by a signal).
  std::optional<int> wait(std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
};

using testing_support::eventually;

nlohmann::json read_json(const fs::path& path) {
  return nlohmann::json::parse(read_file(path), nullptr, false);
}

// A true flag in the report at `path` (absent while the file is not there yet).
bool reported(const fs::path& path, const char* flag) {
  auto doc = read_json(path);
  return doc.is_object() && doc.value(flag, false);
}

nlohmann::json window(std::string id, int width, int height, int x, int y,
                      const std::vector<std::string>& tabs, std::string active) {
  auto list = nlohmann::json::array();
  for (const auto& tab : tabs)
    list.push_back({{"id", tab}, {"url", "http://localhost/" + tab + "/"}});
  return {{"id", id},
          {"active_tab_id", active},
          {"width", width},
          {"height", height},
          {"x", x},
          {"y", y},
          {"maximized", false},
          {"visible", true},
          {"fullscreen", false},
          {"tabs", list}};
}

void write_layout(const Home& home, const std::vector<nlohmann::json>& windows) {
  nlohmann::json doc = {
      {"windows", windows}, {"recent_closed", nlohmann::json::array()}, {"last_saved", 0}};
  write_file(home.config() / "window-state.json", doc.dump(2));
}

// Records the web apps as cached, each an archive made by `zip` of the files given, so that
// the local server serves them without a download.
void cache_apps(const Home& home,
                const std::map<std::string, std::map<std::string, std::string>>& apps) {
  nlohmann::json recorded = {{"versions", nlohmann::json::object()}, {"httpPort", 0}};
  for (const auto& [app, files] : apps) {
    const fs::path source = home.dir / "apps" / app;
    for (const auto& [name, text] : files) write_file(source / name, text);
    fs::create_directories(home.data() / "appCache" / app);
    const std::string cmd = "cd '" + source.string() + "' && zip -q -r -X '" +
                            (home.data() / "appCache" / app / "1.0.0.zip").string() + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    recorded["versions"][app] = "1.0.0";
  }
  write_file(home.config() / "app-state.json", recorded.dump(2));
}

// A tab bar that switches to a tab when its page answers a ping (its recorded URL then holds
// "answer=").
constexpr const char* kSwitchingTabBar = R"HTML(<!doctype html><html><body><script>
const host = window.__HOST__;
const call = (command, args) => host.core.invoke('plugin:window-manager|' + command, args);
call('subscribe_to_tab_events', {onEvent: new host.core.Channel(message => {
  if (message.event === 'urlChanged' && message.data.url.includes('answer='))
    call('switch_tab', {tabId: message.data.tab_id});
})});
</script></body></html>)HTML";

// A tab's page: it answers the "ping" page event by recording "?answer=<payload>" as its URL,
// and on "spin" records "?spinning" and then loops for good.
constexpr const char* kAnsweringPage = R"HTML(<!doctype html><html><body><script>
const host = window.__HOST__;
const call = (command, args) => host.core.invoke('plugin:window-manager|' + command, args);
const here = location.origin + location.pathname;
host.event.listen('ping', e => call('update_url', {url: here + '?answer=' + e.payload}));
host.event.listen('spin', () => call('update_url', {url: here + '?spinning'}).then(() => { for (;;) {} }));
</script></body></html>)HTML";

// Web apps of the tests below: the tab bar and three apps with the answering page.
void cache_test_apps(const Home& home) {
  cache_apps(home, {{"vesk-zarn-bezel", {{"index.html", kSwitchingTabBar}}},
                    {"spin-app", {{"index.html", kAnsweringPage}}},
                    {"calm-app", {{"index.html", kAnsweringPage}}},
                    {"victim-app", {{"index.html", kAnsweringPage}}}});
}

// A window "w1" of 1000x700 with the tabs given (id, URL) and the first one on show.
nlohmann::json window_of(const std::vector<std::pair<std::string, std::string>>& tabs) {
  auto list = nlohmann::json::array();
  for (const auto& [id, url] : tabs) list.push_back({{"id", id}, {"url", url}});
  return {{"id", "w1"},
          {"active_tab_id", tabs.at(0).first},
          {"width", 1000},
          {"height", 700},
          {"x", 0},
          {"y", 0},
          {"maximized", false},
          {"visible", true},
          {"fullscreen", false},
          {"tabs", list}};
}

// The lines of the log with this target, as "[LEVEL] message", in order.
std::vector<std::string> log_messages(const Home& home, const std::string& target) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(home.log()));
  const std::string tag = "[" + target + "]";
  for (std::string line; std::getline(lines, line);) {
    if (auto at = line.find(tag); at != std::string::npos)
      out.push_back(line.substr(at + tag.size()));
  }
  return out;
}

class GtkAppTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::VirtualDisplay::get().ready())
      GTEST_SKIP() << testing_support::VirtualDisplay::get().problem();
    // Each launch is a lone instance unless the test gives it a bus of its own.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  fs::path report() const { return home.dir / "report.json"; }
  fs::path out() const { return home.dir / "out.log"; }
  std::string output() const { return read_file(out()); }

  Home home;
};

TEST_F(GtkAppTest, RestoredWindowsKeepTheirSizesOverRestarts) {
  write_layout(home, {window("w1", 1200, 800, 0, 0, {"a"}, "a"),
                      window("w2", 900, 600, 60, 80, {"b"}, "b")});
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("launch " + std::to_string(restart));
    fs::remove(report());
    Launch launch({"layout", report().string(), kNowhere, "2"}, out());
    ASSERT_TRUE(launch.started());
    ASSERT_EQ(launch.wait(), 0) << output();

    // On screen: the content areas have the saved sizes.
    auto seen = read_json(report());
    ASSERT_TRUE(seen.contains("sizes")) << output();
    std::vector<std::pair<int, int>> sizes;
    for (const auto& s : seen["sizes"]) sizes.emplace_back(s["width"], s["height"]);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{900, 600}, {1200, 800}}));

    // Saved again at exit with the same sizes.
    auto saved = read_json(home.config() / "window-state.json");
    std::map<std::string, std::pair<int, int>> by_id;
    for (const auto& w : saved["windows"]) by_id[w["id"]] = {w["width"], w["height"]};
    EXPECT_EQ(by_id, (std::map<std::string, std::pair<int, int>>{{"w1", {1200, 800}},
                                                                 {"w2", {900, 600}}}));
    // A clean quit lets go of its windows while the loop still runs.
    EXPECT_EQ(output().find("Failed to close window"), std::string::npos) << output();
  }
}

// The tab URLs among the visible web views (the tab bar is visible too), by their path.
std::vector<std::string> visible_tabs(const nlohmann::json& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    const std::string url = u;
    for (const char* tab : {"/t1/", "/t2/", "/t3/"})
      if (url.find(tab) != std::string::npos) out.push_back(tab);
  }
  return out;
}

TEST_F(GtkAppTest, ARestoredWindowShowsItsActiveTabAndEachTabInTurn) {
  write_layout(home, {window("w1", 1000, 700, 0, 0, {"t1", "t2", "t3"}, "t2")});
  Launch launch({"tabs", report().string(), kNowhere}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  EXPECT_EQ(visible_tabs(seen["restored"]), std::vector<std::string>{"/t2/"});
  EXPECT_EQ(visible_tabs(seen["after_t1"]), std::vector<std::string>{"/t1/"});
  EXPECT_EQ(visible_tabs(seen["after_t2"]), std::vector<std::string>{"/t2/"});
  EXPECT_EQ(visible_tabs(seen["after_t3"]), std::vector<std::string>{"/t3/"});
  EXPECT_EQ(seen["restored"].size(), 2u) << "the tab bar and the active tab: " << seen.dump();
  // Every tab loaded its page, the hidden ones too; the one on show was made first.
  EXPECT_EQ(visible_tabs(seen["loaded"]), (std::vector<std::string>{"/t2/", "/t1/", "/t3/"}))
      << seen.dump();
}

// What users see of the product: the product name as the window's title (X11 has no hidden
// title) and for task bars, the default window icon and the About dialog; and a file browser
// that fails to open the logs folder is reported in the log.
TEST_F(GtkAppTest, WindowsAndTheAboutDialogCarryTheProductNameVersionAndIcon) {
  testing_support::WindowManagerProcess wm;
  if (!wm.ready()) GTEST_SKIP() << wm.problem();
  if (!find_program("xprop")) GTEST_SKIP() << "needs xprop";
  // An opener that fails as xdg-open does when no file browser is set up.
  const fs::path bin = home.dir / "bin";
  write_file(bin / "xdg-open",
             "#!/bin/sh\necho \"xdg-open: no method available for opening '$1'\" >&2\nexit 3\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  write_layout(home, {window("w1", 800, 600, 0, 0, {"t1"}, "t1")});
  Launch launch({"looks", report().string(), kNowhere}, out());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  EXPECT_EQ(seen["window"]["title"], "VESK Zarn");
  EXPECT_EQ(seen["window"]["xprop"], "_NET_WM_NAME(UTF8_STRING) = \"VESK Zarn\"\n");
  EXPECT_EQ(seen["window"]["icon_name"], "VESK Zarn");
  EXPECT_EQ(seen["window"]["has_icon"], true);
  EXPECT_EQ(seen["about"],
            (nlohmann::json{{"name", "VESK Zarn"}, {"version", "0.84.0"}, {"logo", true}}));
  EXPECT_EQ(seen["opener_failure_logged"], true);
  EXPECT_NE(
      read_file(home.log())
          .find("[vesk_zarn][ERROR] Failed to open logs folder: xdg-open exited with status 3\n"),
      std::string::npos)
      << read_file(home.log());
}

// A start that ends before the splash is due never shows it, and leaves nothing of it: the
// host lists no splash window, and once the application's own views are gone no web process
// is left (the splash's page was never loaded, or went with its window).
TEST_F(GtkAppTest, AFastStartLeavesNoSplashWindowAndNoWebProcessOfIt) {
  write_layout(home, {window("w1", 800, 600, 0, 0, {"t1"}, "t1")});
  Launch launch({"splash", report().string(), kNowhere}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  EXPECT_EQ(seen["splash_gone"], true) << "the splash window is still listed";
  EXPECT_EQ(seen["views_destroyed"], 2) << "the tab bar and the tab";
  EXPECT_EQ(seen["web_processes_left"], 0);
}

// A window the user moved comes back exactly there, restart after restart, under a window
// manager that frames it; at the scale factor the parameter gives (GDK_SCALE).
class GtkAppScaleTest : public GtkAppTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    GtkAppTest::SetUp();
    ::setenv("GDK_SCALE", GetParam(), 1);
  }
  void TearDown() override { ::unsetenv("GDK_SCALE"); }
};

TEST_P(GtkAppScaleTest, AMovedWindowComesBackWhereItWasLeftOverRestarts) {
  testing_support::WindowManagerProcess wm;
  if (!wm.ready()) GTEST_SKIP() << wm.problem();
  const nlohmann::json target = {250, 180};
  auto saved_position = [&] {
    auto saved = read_json(home.config() / "window-state.json");
    if (!saved.is_object() || saved["windows"].size() != 1) return nlohmann::json();
    return nlohmann::json{saved["windows"][0]["x"], saved["windows"][0]["y"]};
  };
  write_layout(home, {window("w1", 300, 200, 40, 60, {"t1"}, "t1")});
  Launch moved({"move", report().string(), kNowhere, "250", "180"}, out());
  ASSERT_TRUE(moved.started());
  ASSERT_EQ(moved.wait(), 0) << output();
  EXPECT_EQ(read_json(report())["frame"], target) << output();
  EXPECT_EQ(read_json(report())["taken"], true);
  EXPECT_EQ(saved_position(), target);
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    fs::remove(report());
    Launch launch({"where", report().string(), kNowhere}, out());
    ASSERT_TRUE(launch.started());
    ASSERT_EQ(launch.wait(), 0) << output();
    EXPECT_EQ(read_json(report())["frame"], target) << "on screen";
    EXPECT_EQ(saved_position(), target) << "saved at exit";
  }
}

INSTANTIATE_TEST_SUITE_P(Scale, GtkAppScaleTest, testing::Values("1", "2"),
                         [](const testing::TestParamInfo<const char*>& scale) {
                           return std::string("GdkScale") + scale.param;
                         });

// Zips `dir` into the archive cache as `app` version 1.0.0.
void cache_app(const Home& home, const fs::path& dir, const std::string& app) {
  fs::create_directories(home.data() / "appCache" / app);
  const std::string cmd = "cd '" + dir.string() + "' && zip -q -r -X '" +
                          (home.data() / "appCache" / app / "1.0.0.zip").string() + "' .";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Records the sample web apps of fixtures/ (and `more`, already cached) as downloaded.
void record_apps(const Home& home, const std::vector<std::string>& more = {}) {
  nlohmann::json recorded = {{"versions", nlohmann::json::object()}, {"httpPort", 0}};
  for (const char* app : {"vesk-lantor-site", "vesk-zarn-bezel", "vesk-zarn-menu"}) {
    cache_app(home, fs::path(VZ_SOURCE_DIR) / "fixtures" / app, app);
    recorded["versions"][app] = "1.0.0";
  }
  for (const auto& app : more) recorded["versions"][app] = "1.0.0";
  write_file(home.config() / "app-state.json", recorded.dump(2));
}

// After a click on a tab of the tab bar (the sample one), the keyboard talks to that tab's
// page, not to the tab bar.
TEST_F(GtkAppTest, KeysGoToATabSwitchedToByAClickOnTheTabBar) {
  testing_support::WindowManagerProcess wm;
  if (!wm.ready()) GTEST_SKIP() << wm.problem();
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  // A web app whose page records each key it gets as its URL's fragment.
  const fs::path keys = home.dir / "keys";
  write_file(keys / "index.html", R"(<!doctype html><html><body><script>
addEventListener('keydown', function (e) {
  __HOST__.core.invoke('plugin:window-manager|update_url',
                       {url: location.origin + location.pathname + '#key-' + e.key});
});
</script></body></html>)");
  cache_app(home, keys, "keys");
  record_apps(home, {"keys"});
  nlohmann::json layout = window("w1", 800, 500, 100, 100, {"t1", "t2"}, "t2");
  layout["tabs"][0]["url"] = "http://localhost/keys/";
  layout["tabs"][1]["url"] = "http://localhost/keys/";
  write_layout(home, {layout});
  Launch launch({"keys", report().string(), kNowhere}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  ASSERT_EQ(seen["switched"], true) << "the click did not switch tabs";
  EXPECT_TRUE(seen["t1"].get<std::string>().ends_with("/keys/#key-k")) << seen.dump();
  EXPECT_EQ(seen["t2"], "http://localhost/keys/") << seen.dump();
}

// A private session bus, so that launches of the application find each other.
class SessionBus {
 public:
  SessionBus() {
    const auto daemon = find_program("dbus-daemon");
    if (!daemon) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {daemon->c_str(), "--session",   "--nofork",
                          "--nopidfile",   print.c_str(), nullptr};
    if (posix_spawn(&pid_, daemon->c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                    environ) != 0)
      pid_ = 0;
    close(fds[1]);
    pollfd poll_fd{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&poll_fd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
      address_ += c;
    close(fds[0]);
  }
  ~SessionBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

struct FileState {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// Every file under `dir`, with its content and modification time.
std::map<std::string, FileState> files_under(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    out[fs::relative(entry.path(), dir).string()] = {
        read_file(entry.path()), std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// The running instance holds the recorded web apps (archives made by `zip`) and a download
// of its own in progress. A second launch reopens its hidden window where it was, and ends at
// once, leaving the cache state file and the archive cache exactly as they were. Then the
// running instance is told to end by SIGTERM, which saves its layout like Quit does.
TEST_F(GtkAppTest, ASecondLaunchHandsOverAndASignalEndsThroughTheExitPath) {
  if (!find_program("dbus-daemon") || !find_program("zip"))
    GTEST_SKIP() << "needs dbus-daemon and zip";
  testing_support::WindowManagerProcess wm;
  if (!wm.ready()) GTEST_SKIP() << wm.problem();
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "no session bus could be started";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  record_apps(home);
  write_layout(home, {window("w1", 800, 600, 100, 120, {"t1"}, "t1")});

  Launch first({"hold", report().string(), kNowhere}, out());
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return reported(report(), "ready"); })) << output();
  write_file(home.data() / "appCache" / "vesk-lantor-site" / "1.1.0.tmp", "partial");
  const auto config_before = files_under(home.config());
  const auto cache_before = files_under(home.data());

  Launch second({"none", (home.dir / "second.json").string(), kNowhere}, home.dir / "second.log");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(), 0) << read_file(home.dir / "second.log");
  EXPECT_EQ(read_file(home.dir / "second.log"), "") << "the second launch set nothing up";
  EXPECT_TRUE(eventually([&] { return reported(report(), "reopened"); }))
      << "the running instance was not reopened";
  const auto positions = read_json(report());
  EXPECT_EQ(positions["before"], (nlohmann::json{100, 120}));
  EXPECT_EQ(positions["after"], positions["before"]) << "the window came back elsewhere";
  EXPECT_TRUE(files_under(home.config()) == config_before) << "the config directory changed";
  EXPECT_TRUE(files_under(home.data()) == cache_before) << "the archive cache changed";

  fs::remove(home.config() / "window-state.json");
  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  EXPECT_EQ(first.wait(), 0) << output();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_NE(
      output().find("[window_manager_plugin][INFO] Application exit - saving all window states"),
      std::string::npos)
      << output();
  auto saved = read_json(home.config() / "window-state.json");
  ASSERT_TRUE(saved.is_object()) << "no layout saved at the signal";
  ASSERT_EQ(saved["windows"].size(), 1u);
  EXPECT_EQ(saved["windows"][0]["id"], "w1");
  EXPECT_EQ(saved["windows"][0]["width"], 800);
  EXPECT_EQ(saved["windows"][0]["height"], 600);
  EXPECT_EQ(saved["windows"][0]["x"], 100);
  EXPECT_EQ(saved["windows"][0]["y"], 120);
}

// With the periodic check's request for the init configuration held open by its server (an
// answer that trickles in and never ends), SIGTERM ends the process without waiting for it,
// having saved the layout.
TEST_F(GtkAppTest, ASignalEndsTheProcessWithoutWaitingForAPendingRequest) {
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  testing_support::HttpFixture server;
  std::atomic<int> asked = 0;
  std::atomic<bool> answered = false;
  server.server().Get("/init.json", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      if (server.stopping()) {
        answered = true;
        return false;
      }
      sink.write(" ", 1);
      server.wait_or_stop(100ms);
      return true;
    });
  });
  server.start();
  record_apps(home);
  write_layout(home, {window("w1", 800, 600, 0, 0, {"t1"}, "t1")});
  Launch launch({"idle", report().string(), server.url("/init.json")}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_TRUE(eventually([&] { return reported(report(), "ready") && asked > 0; })) << output();

  fs::remove(home.config() / "window-state.json");
  ASSERT_EQ(kill(launch.pid(), SIGTERM), 0);
  // Bounds only how long a failing run waits: the answer would never end.
  ASSERT_EQ(launch.wait(60s), 0) << output();
  EXPECT_FALSE(answered) << "the server's answer ended before the process did";
  EXPECT_NE(
      output().find("[window_manager_plugin][INFO] Application exit - saving all window states"),
      std::string::npos)
      << output();
  auto saved = read_json(home.config() / "window-state.json");
  ASSERT_TRUE(saved.is_object()) << "no layout saved at the signal";
  ASSERT_EQ(saved["windows"].size(), 1u);
  EXPECT_EQ(saved["windows"][0]["id"], "w1");
}

// Publishes the web app in `dir` as the default tab's app, "vesk-lantor-site" 1.0.0, in the
// archive cache (an archive made by `zip`) and records it in "app-state.json", with `others`.
void cache_default_app(const Home& home, const fs::path& dir,
                       std::vector<std::pair<std::string, fs::path>> others = {}) {
  nlohmann::json recorded = {{"versions", nlohmann::json::object()}, {"httpPort", 0}};
  others.emplace_back("vesk-lantor-site", dir);
  for (const auto& [app, from] : others) {
    fs::create_directories(home.data() / "appCache" / app);
    const std::string cmd = "cd '" + from.string() + "' && zip -q -r -X '" +
                            (home.data() / "appCache" / app / "1.0.0.zip").string() + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    recorded["versions"][app] = "1.0.0";
  }
  write_file(home.config() / "app-state.json", recorded.dump(2));
}

// A page that subscribes once gets a hundred thousand tab events, and the shell keeps none of
// them: what a delivered message holds is freed once the page has it.
TEST_F(GtkAppTest, AHundredThousandTabEventsToOneSubscriptionLeaveTheHeapAsItWas) {
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  constexpr int kMessages = 100000;
  const fs::path page = home.dir / "counter";
  write_file(page / "index.html", R"(<!doctype html><meta charset="utf-8"><body><script>
const host = window.__HOST__;
const base = location.origin + location.pathname;
let got = 0;
function report() {
  host.core.invoke('plugin:window-manager|update_url', { url: base + '#got=' + got });
}
const channel = new host.core.Channel(function (message) {
  if (message && message.event === 'tabsInitialized') return report();
  if (++got % 1000 === 0) report();
});
host.core.invoke('plugin:window-manager|subscribe_to_tab_events', { onEvent: channel });
</script>)");
  cache_default_app(home, page);

  Launch launch({"messages", report().string(), kNowhere, std::to_string(kMessages)}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(600s), 0) << output().substr(0, 20000);
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output().substr(0, 20000);
  EXPECT_GE(seen["got"], kMessages);
  // Over the last 90,000 messages: a few bytes kept per message would show as hundreds of KiB.
  const double kept = seen["heap_end"].get<double>() - seen["heap_warm"].get<double>();
  EXPECT_LT(kept, 1024 * 1024) << seen.dump();
}

// The least-squares slope of `value` over `round` among `samples` from round `from` on, per
// 1000 rounds.
double growth_per_1000_rounds(const nlohmann::json& samples, int from, const char* value) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& sample : samples) {
    const double x = sample["round"].get<double>();
    if (x < from) continue;
    const double y = sample[value].get<double>();
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  return 1000 * (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

// A busy page (fixtures/soak) adds and closes tabs and windows, subscribes, listens, makes
// and drops resources, round after round. Every round succeeds and leaves the counts of
// windows, web views, subscriptions, resources and web processes as they were; after a
// warm-up the shell's resident memory and heap stay within a bound per 1000 rounds. The long
// form of this is bench/soak/run.py.
TEST_F(GtkAppTest, ABusyPageLeavesNothingBehindRoundAfterRound) {
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  constexpr int kRounds = 100;
  constexpr int kWarmUp = 30;
  // WebKitGTK itself keeps 15 to 21 KiB of every web view it made once the view is gone (a
  // bare WebKitGTK program that makes and destroys views keeps as much: bench/soak/heap.sh),
  // and GTK's slice allocator part of every window's menu bar: 24 KiB a view in all. A round
  // makes 1.2 views: its tab, and every tenth round a window's tab and tab bar. The shell may
  // add less than 10 MiB per 1000 rounds to that.
  constexpr double kToolkitKiBPerRound = 1.2 * 24;
  constexpr double kBoundKiB = 10 * 1024 + 1000 * kToolkitKiBPerRound;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));

  const fs::path apps = home.dir / "apps";
  fs::copy(VZ_SOURCE_DIR "/fixtures", apps, fs::copy_options::recursive);
  const fs::path page = apps / "soak" / "index.html";
  std::string html = read_file(page);
  const std::string placeholder = "window.SOAK_CONFIG = {};";
  ASSERT_NE(html.find(placeholder), std::string::npos);
  html.replace(
      html.find(placeholder), placeholder.size(),
      "window.SOAK_CONFIG = " + nlohmann::json{{"seed", seed}, {"gated", true}}.dump() + ";");
  write_file(page, html);
  cache_default_app(
      home, apps / "soak",
      {{"vesk-zarn-bezel", apps / "vesk-zarn-bezel"}, {"vesk-zarn-menu", apps / "vesk-zarn-menu"}});

  Launch launch({"soak", report().string(), kNowhere, std::to_string(kRounds)}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(600s), 0) << read_json(report()).dump(1) << output().substr(0, 20000);
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  ASSERT_EQ(seen["rounds"].size(), std::size_t{kRounds});
  for (const auto& round : seen["rounds"]) {
    const std::string text = round;
    EXPECT_NE(text.find("&failures=0&"), std::string::npos) << text;
  }
  // The proportional share (PSS) moves with every other process that maps the same
  // libraries, far more than a hundred rounds could show: bench/soak/run.py reports it over a
  // long run. Under a sanitizer the resident memory holds its quarantine, so only the heap.
  const auto& samples = seen["samples"];
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(growth_per_1000_rounds(samples, kWarmUp, "rss_kib"), kBoundKiB) << samples.dump();
#endif
  EXPECT_LT(growth_per_1000_rounds(samples, kWarmUp, "heap") / 1024, kBoundKiB) << samples.dump();
}

// A page that loops for good hangs its own web process only: once WebKit has found that
// process unresponsive, another app's page answers a page event with a page command, and the
// tab bar switches tabs on that answer. WebKit's finding is logged.
TEST_F(GtkAppTest, AHungPageLeavesTheTabBarAndAnotherAppsTabAnswering) {
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  cache_test_apps(home);
  write_layout(
      home,
      {window_of({{"t1", "http://localhost/spin-app/"}, {"t2", "http://localhost/calm-app/"}})});
  Launch launch({"hang", report().string(), kNowhere}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  EXPECT_NE(seen.value("t1", "").find("/spin-app/?spinning"), std::string::npos) << seen.dump();
  EXPECT_NE(seen.value("t2", "").find("/calm-app/?answer=1"), std::string::npos) << seen.dump();
  // The tab bar and the tab it switched to are on show; the hung page is hidden.
  ASSERT_EQ(seen["visible"].size(), 2u) << seen.dump();
  EXPECT_NE(seen["visible"].dump().find("/calm-app/"), std::string::npos) << seen.dump();
  EXPECT_EQ(seen["visible"].dump().find("/spin-app/"), std::string::npos) << seen.dump();
  // What was logged of the looping page's process, last: WebKit found it unresponsive, and
  // once the tab bar had hidden it, stopped watching it. (A slow start may add lines before.)
  const std::string hung = "Web process of webview t1 at " + seen.value("hung_url", "");
  std::vector<std::string> about_hung;
  for (const auto& line : log_messages(home, "host::gtk"))
    if (line.find(hung) != std::string::npos) about_hung.push_back(line);
  ASSERT_GE(about_hung.size(), 2u) << read_file(home.log());
  EXPECT_EQ(std::vector<std::string>(about_hung.end() - 2, about_hung.end()),
            (std::vector<std::string>{"[WARN] " + hung + " is not responding",
                                      "[INFO] " + hung + " is no longer watched: hidden"}))
      << read_file(home.log());
}

// A tab's web process is killed: that tab's page is loaded again and answers, while the tab
// bar and the other tabs (one of them of the same web app) keep their processes and answer.
TEST_F(GtkAppTest, AKilledWebProcessReloadsItsTabOnly) {
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  cache_test_apps(home);
  write_layout(
      home,
      {window_of({{"t1", "http://localhost/victim-app/"}, {"t2", "http://localhost/calm-app/"}})});
  Launch launch({"crash", report().string(), kNowhere}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  EXPECT_EQ(seen["others_survived"], true) << seen.dump();
  EXPECT_EQ(seen["victim_restarted"], true) << seen.dump();
  std::vector<std::string> errors;
  for (const auto& line : log_messages(home, "host::gtk"))
    if (line.starts_with("[ERROR] ")) errors.push_back(line);
  EXPECT_EQ(errors,
            std::vector<std::string>{"[ERROR] Web process of webview " + seen.value("victim", "") +
                                     " at " + seen.value("victim_url", "") +
                                     " ended (crashed); reloading"})
      << read_file(home.log());
}

// Each view has a web process of its own, which ends with it: the splash's, closed tabs',
// a closed window's.
TEST_F(GtkAppTest, NoWebProcessOutlivesItsView) {
  if (!find_program("zip")) GTEST_SKIP() << "needs zip";
  cache_test_apps(home);
  write_layout(
      home,
      {window_of({{"t1", "http://localhost/calm-app/"}, {"t2", "http://localhost/calm-app/"}})});
  Launch launch({"processes", report().string(), kNowhere}, out());
  ASSERT_TRUE(launch.started());
  ASSERT_EQ(launch.wait(), 0) << output();
  auto seen = read_json(report());
  ASSERT_TRUE(seen.is_object()) << output();
  // Start; two tabs added; closed again; a second window; closed; a tab closed.
  EXPECT_EQ(seen["counts"], nlohmann::json::parse("[3, 5, 3, 5, 3, 2]"));
}

}  // namespace
