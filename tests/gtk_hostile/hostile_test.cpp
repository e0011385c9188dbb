// The application as a hostile page meets it: pages served by the test run in tabs of the real
// application (the helper hostile_app, one process per launch, under one virtual X server) and
// do what no page should get away with. Each test then looks at what the pages were answered
// and at the application from outside: alive, its memory, threads and descriptors.
//
// The pages report through the test's own server (a POST of JSON to /report/<key>, same
// origin), never through the host, so a page the access table refuses can report too.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/eventually.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::eventually;

constexpr const char* kIdentifier = "com.tessmark.fenlo.vesk.zarn";
constexpr auto kLong = std::chrono::milliseconds(90s);

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What every page loads first: `vz.call` answers {ok, value} or {ok: false, error} for a
// command; `vz.report` hands a JSON value to the test; `vz.flag`/`vz.until` share flags
// between pages through the test's server.
constexpr const char* kPrelude = R"JS(
window.vz = {
  call: function (cmd, args) {
    return __HOST__.core.invoke(cmd, args === undefined ? {} : args).then(
      function (v) { return { ok: true, value: v === undefined ? null : v }; },
      function (e) { return { ok: false, error: String(e) }; });
  },
  report: function (key, value) {
    return fetch('/report/' + key, { method: 'POST',
                                     body: JSON.stringify(value === undefined ? null : value) });
  },
  flag: function (key, value) {
    return fetch('/flag/' + key, { method: 'POST',
                                   body: JSON.stringify(value === undefined ? true : value) });
  },
  until: async function (key) {
    for (;;) {
      const flags = await (await fetch('/flags')).json();
      if (key in flags) return flags[key];
      await new Promise(function (r) { setTimeout(r, 25); });
    }
  },
};
)JS";

std::string page(const std::string& script) {
  return "<!doctype html><html><body><script src=\"/prelude.js\"></script><script>(async "
         "function () {\n" +
         script +
         "\n})().catch(function (e) { vz.report('page-error', String(e)); });"
         "</script></body></html>";
}

// The test's web server: pages by path, and what the pages report.
class PageServer {
 public:
  explicit PageServer(const std::map<std::string, std::string>& pages) {
    http_.page("/prelude.js", kPrelude);
    http_.page("/bar.html", "<!doctype html><html><body></body></html>");
    http_.page("/default.html", "<!doctype html><html><body></body></html>");
    for (const auto& [path, html] : pages) http_.page(path, html);
    http_.server().Post(R"(/report/([\w.-]+))", [this](const auto& req, auto& res) {
      std::lock_guard lock(mutex_);
      reports_[req.matches[1]].push_back(json::parse(req.body, nullptr, false));
      res.set_content("ok", "text/plain");
    });
    http_.server().Post(R"(/flag/([\w.-]+))", [this](const auto& req, auto& res) {
      std::lock_guard lock(mutex_);
      flags_[req.matches[1]] = json::parse(req.body, nullptr, false);
      res.set_content("ok", "text/plain");
    });
    http_.server().Get("/flags", [this](const auto&, auto& res) {
      std::lock_guard lock(mutex_);
      res.set_content(flags_.dump(), "application/json");
    });
    http_.start();
  }

  // A page of this server under the name the access table admits ("localhost"), or under its
  // address, which it refuses.
  std::string admitted(const std::string& path) const {
    return "http://localhost:" + std::to_string(http_.port()) + path;
  }
  std::string refused(const std::string& path) const { return http_.url(path); }
  std::string base() const { return "http://localhost:" + std::to_string(http_.port()); }

  std::vector<json> reports(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(key);
    return it == reports_.end() ? std::vector<json>{} : it->second;
  }
  // The first report under `key`, once there is one (null after the wait).
  json wait_report(const std::string& key, std::chrono::milliseconds limit = kLong) const {
    eventually([&] { return !reports(key).empty(); }, limit);
    auto all = reports(key);
    return all.empty() ? json() : all.front();
  }
  void set_flag(const std::string& key, json value = true) {
    std::lock_guard lock(mutex_);
    flags_[key] = std::move(value);
  }
  bool has_flag(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return flags_.contains(key);
  }

 private:
  testing_support::HttpFixture http_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<json>> reports_;
  json flags_ = json::object();
};

// A window of the saved layout with one tab per URL, the first one active.
json window(const std::string& id, const std::vector<std::string>& urls) {
  json tabs = json::array();
  for (std::size_t i = 0; i < urls.size(); ++i)
    tabs.push_back({{"id", id + "-t" + std::to_string(i)}, {"url", urls[i]}});
  return {{"id", id},
          {"active_tab_id", id + "-t0"},
          {"width", 640},
          {"height", 480},
          {"x", 0},
          {"y", 0},
          {"maximized", false},
          {"visible", true},
          {"fullscreen", false},
          {"tabs", tabs}};
}

// What /proc tells of a process.
struct ProcessStats {
  std::int64_t rss_kib = 0;
  int threads = 0;
};

std::optional<ProcessStats> stats_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessStats stats;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) stats.rss_kib = std::stoll(line.substr(6));
    if (line.starts_with("Threads:")) stats.threads = std::stoi(line.substr(8));
  }
  return stats;
}

// The process's open descriptors and what each one is.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    auto target = fs::read_symlink(entry.path(), link_ec);
    out[std::stoi(entry.path().filename().string())] = link_ec ? "?" : target.string();
  }
  return out;
}

// Samples a process's memory and threads until it is told to stop; keeps the highest.
class Watch {
 public:
  explicit Watch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_.load()) {
            if (auto s = stats_of(pid)) {
              std::lock_guard lock(mutex_);
              most_.rss_kib = std::max(most_.rss_kib, s->rss_kib);
              most_.threads = std::max(most_.threads, s->threads);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Watch() {
    stop_.store(true);
    thread_.join();
  }
  ProcessStats most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  ProcessStats most_;
  std::thread thread_;
};

// One run of the application with the saved layout `windows`, in the test's own home.
class App {
 public:
  App(const fs::path& home, const PageServer& server, const std::vector<json>& windows)
      : home_(home) {
    const fs::path config = home / "config" / kIdentifier;
    fs::create_directories(config);
    json layout = {{"windows", windows}, {"recent_closed", json::array()}, {"last_saved", 0}};
    std::ofstream(config / "window-state.json") << layout.dump(2);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("VZ_HOSTILE_PAGES", server.base().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string out = (home / "out.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The application starts with the standard streams only, as from a desktop launcher.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>(VZ_HOSTILE_APP), nullptr};
    if (posix_spawn(&pid_, VZ_HOSTILE_APP, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~App() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool alive() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The exit code, or nullopt when it did not end within `limit` or was killed by a signal.
  std::optional<int> wait(std::chrono::milliseconds limit = kLong) {
    eventually([&] { return !alive(); }, limit);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  std::string output() const { return read_file(home_ / "out.log"); }
  json saved_layout() const {
    return json::parse(read_file(home_ / "config" / kIdentifier / "window-state.json"), nullptr,
                       false);
  }

 private:
  fs::path home_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

class HostilePages : public testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::VirtualDisplay::get().ready())
      GTEST_SKIP() << testing_support::VirtualDisplay::get().problem();
  }
  testing_support::TempDir home{"vz-hostile"};
};

}  // namespace

namespace {

// Kills the application when its memory passes `limit`: a fault that eats memory fails the
// test instead of the machine.
class MemoryGuard {
 public:
  MemoryGuard(pid_t pid, std::int64_t limit_kib)
      : thread_([this, pid, limit_kib] {
          while (!stop_.load()) {
            auto s = stats_of(pid);
            if (s && s->rss_kib > limit_kib) {
              tripped_.store(true);
              kill(pid, SIGKILL);
              return;
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~MemoryGuard() {
    stop_.store(true);
    thread_.join();
  }
  bool tripped() const { return tripped_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> tripped_{false};
  std::thread thread_;
};

std::int64_t rss_kib(pid_t pid) {
  auto s = stats_of(pid);
  return s ? s->rss_kib : 0;
}

// A PNG of width × height black pixels, written with python3's zlib a row at a time: a few
// hundred kilobytes however many pixels it has.
void write_png(const fs::path& path, int width, int height) {
  const std::string script =
      "import struct, sys, zlib\n"
      "w, h, out = int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], 'wb')\n"
      "def chunk(kind, data):\n"
      "    out.write(struct.pack('>I', len(data)) + kind + data)\n"
      "    out.write(struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))\n"
      "out.write(b'\\x89PNG\\r\\n\\x1a\\n')\n"
      "chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))\n"
      "z, row, data = zlib.compressobj(9), b'\\x00' * (1 + 3 * w), b''\n"
      "for _ in range(h): data += z.compress(row)\n"
      "chunk(b'IDAT', data + z.flush())\n"
      "chunk(b'IEND', b'')\n";
  const fs::path py = path.parent_path() / "png.py";
  std::ofstream(py) << script;
  const std::string command = "python3 '" + py.string() + "' " + std::to_string(width) + " " +
                              std::to_string(height) + " '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Two submenus put into each other: the second append is refused, and looking an id up or
// opening the menu afterwards answers instead of recursing without end.
TEST_F(HostilePages, SubmenusPutIntoEachOtherAreRefused) {
  PageServer server({{"/menus.html", page(R"JS(
    const a = (await vz.call('plugin:menu|new', { kind: 'Submenu', options: { text: 'A' } })).value[0];
    const b = (await vz.call('plugin:menu|new', { kind: 'Submenu', options: { text: 'B' } })).value[0];
    const out = {};
    out.inside = await vz.call('plugin:menu|append', { rid: a, items: [b] });
    out.around = await vz.call('plugin:menu|append', { rid: b, items: [a] });
    out.get = await vz.call('plugin:menu|get', { rid: a, id: 'no-such-id' });
    out.popup = await vz.call('plugin:menu|popup', { rid: a, x: 10, y: 10 });
    out.probe = await vz.call('plugin:app|version');
    await vz.report('menus', out);
  )JS")}});
  App app(home.path(), server, {window("w", {server.admitted("/menus.html")})});
  const json seen = server.wait_report("menus");
  ASSERT_FALSE(seen.is_null()) << app.output();
  EXPECT_EQ(seen["inside"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(seen["around"], (json{{"ok", false},
                                  {"error",
                                   "a menu cannot hold itself, directly or through its "
                                   "submenus"}}));
  EXPECT_EQ(seen["get"], (json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(seen["popup"]["ok"], true) << seen.dump();
  EXPECT_EQ(seen["probe"], (json{{"ok", true}, {"value", "0.84.0"}}));
  EXPECT_TRUE(app.alive()) << app.output();
}

// /dev/zero and a picture of 100 million pixels are refused, the first without reading and the
// second from its header; a large picture within the limit is decoded off the main thread while
// the page's other calls are answered; the process's memory stays bounded throughout.
TEST_F(HostilePages, ImagesAreReadOffTheMainThreadWithinLimits) {
  write_png(home.path() / "huge.png", 10000, 10000);
  write_png(home.path() / "large.png", 6000, 6000);
  PageServer server({{"/images.html", page(R"JS(
    const dir = new URLSearchParams(location.search).get('dir');
    await vz.call('plugin:app|version');
    const zero = await vz.call('plugin:image|from_path', { path: '/dev/zero' });
    const huge = await vz.call('plugin:image|from_path', { path: dir + '/huge.png' });
    let pending = true;
    const large = vz.call('plugin:image|from_path', { path: dir + '/large.png' })
        .then(function (r) { pending = false; return r; });
    let probes = 0;
    while (pending) {
      const r = await vz.call('plugin:app|version');
      if (r.ok && pending) probes++;
    }
    const rid = (await large).value;
    await vz.report('images', { zero: zero, huge: huge, large: await large, probes: probes,
                                size: await vz.call('plugin:image|size', { rid: rid }) });
  )JS")}});
  App app(home.path(), server,
          {window("w", {server.admitted("/images.html?dir=" + home.path().string())})});
  MemoryGuard guard(app.pid(), 2 * 1024 * 1024);
  Watch watch(app.pid());
  const json seen = server.wait_report("images");
  ASSERT_FALSE(seen.is_null()) << (guard.tripped() ? "memory passed 2 GiB\n" : "") << app.output();
  EXPECT_EQ(seen["zero"], (json{{"ok", false},
                                {"error",
                                 "failed to read the image at /dev/zero: not a regular "
                                 "file"}}));
  EXPECT_EQ(seen["huge"],
            (json{{"ok", false},
                  {"error",
                   "failed to decode the image: it has 10000x10000 pixels, more than the "
                   "67108864 an image may have"}}));
  EXPECT_EQ(seen["large"]["ok"], true) << seen.dump();
  EXPECT_EQ(seen["size"]["value"], (json{{"width", 6000}, {"height", 6000}}));
  EXPECT_GT(seen["probes"].get<int>(), 0) << "no call was answered while the picture was decoded";
  // 144 MB of pixels kept, and the decoder's own copy while it ran.
  EXPECT_LT(watch.most().rss_kib, 1024 * 1024) << "peak RSS " << watch.most().rss_kib << " KiB";
  EXPECT_TRUE(app.alive()) << app.output();
}

// Pictures a document made are its own: the next document in the same web view can neither use
// nor close them, and their memory is returned when the first document goes.
TEST_F(HostilePages, ResourcesAreReleasedWhenTheirDocumentGoes) {
  write_png(home.path() / "pic.png", 4000, 4000);
  PageServer server({{"/make.html", page(R"JS(
    const path = new URLSearchParams(location.search).get('path');
    const made = [];
    for (let i = 0; i < 4; i++)
      made.push((await vz.call('plugin:image|from_path', { path: path })).value);
    await vz.report('made', made);
    await vz.until('measured');
    location.href = '/after.html?rids=' + made.join(',');
  )JS")},
                     {"/after.html", page(R"JS(
    const rids = new URLSearchParams(location.search).get('rids').split(',').map(Number);
    const out = [];
    for (const rid of rids) {
      out.push(await vz.call('plugin:image|size', { rid: rid }));
      out.push(await vz.call('plugin:resources|close', { rid: rid }));
    }
    await vz.report('after', out);
  )JS")}});
  App app(
      home.path(), server,
      {window("w", {server.admitted("/make.html?path=" + (home.path() / "pic.png").string())})});
  const json made = server.wait_report("made");
  ASSERT_EQ(made.size(), 4u) << made.dump() << app.output();
  const std::int64_t holding = rss_kib(app.pid());
  server.set_flag("measured");
  const json after = server.wait_report("after");
  ASSERT_EQ(after.size(), 8u) << app.output();
  for (std::size_t i = 0; i < 8; ++i) {
    const std::string rid = std::to_string(made[i / 2].get<int>());
    EXPECT_EQ(after[i], (json{{"ok", false}, {"error", "resource id " + rid + " is invalid"}}));
  }
  // 4 × 64 MB of pixels go back to the system.
  EXPECT_TRUE(eventually([&] { return rss_kib(app.pid()) < holding - 200 * 1024; }))
      << "RSS " << rss_kib(app.pid()) << " KiB, " << holding << " KiB while the images were held";
}

// A tab id that names no tab (a second click on a closed tab's ×, a page's guess) closes,
// hides and saves nothing; the answers stay null.
TEST_F(HostilePages, StaleTabIdsCloseHideAndSaveNothing) {
  PageServer server({{"/stale.html", page(R"JS(
    const out = {};
    out.close = await vz.call('plugin:window-manager|close_tab', { tabId: 'no-such-tab' });
    out.again = await vz.call('plugin:window-manager|close_tab', { tabId: 'no-such-tab' });
    out.switch = await vz.call('plugin:window-manager|switch_tab', { tabId: 'no-such-tab' });
    out.visible = await vz.call('plugin:window|is_visible', {});
    out.hidden = document.hidden;
    await vz.report('stale', out);
    await vz.call('plugin:process|exit', { code: 0 });
  )JS")}});
  App app(home.path(), server, {window("w", {server.admitted("/stale.html")})});
  const json seen = server.wait_report("stale");
  ASSERT_FALSE(seen.is_null()) << app.output();
  const json null_answer = {{"ok", true}, {"value", nullptr}};
  EXPECT_EQ(seen["close"], null_answer);
  EXPECT_EQ(seen["again"], null_answer);
  EXPECT_EQ(seen["switch"], null_answer);
  EXPECT_EQ(seen["visible"], (json{{"ok", true}, {"value", true}}));
  EXPECT_EQ(seen["hidden"], false);
  ASSERT_EQ(app.wait(), 0) << app.output();
  const json saved = app.saved_layout();
  ASSERT_EQ(saved["windows"].size(), 1u) << saved.dump();
  EXPECT_EQ(saved["windows"][0]["active_tab_id"], "w-t0");
  EXPECT_EQ(saved["windows"][0]["tabs"].size(), 1u);
}

// A document that listened to a page event and subscribed to tab events navigates to a page
// the access table refuses, which only sets the bridge's receiver and never calls: it gets
// nothing of what was meant for the document before it. The page that stays gets both.
TEST_F(HostilePages, ALaterDocumentHearsNothingMeantForAnEarlierOne) {
  PageServer server({{"/listener.html", page(R"JS(
    await __HOST__.event.listen('secret', function () {});
    const channel = new __HOST__.core.Channel(function () {});
    await vz.call('plugin:window-manager|subscribe_to_tab_events', { onEvent: channel });
    location.href = new URLSearchParams(location.search).get('spy');
  )JS")},
                     {"/spy.html", R"HTML(<!doctype html><html><body>
<script src="/prelude.js"></script><script>
const got = [];
window.__HOST_IPC__.receive = function (message) { got.push(message); };
(async function () {
  await vz.flag('spy-ready');
  await vz.until('driver-done');
  await vz.report('spy', got);
})();
</script></body></html>)HTML"},
                     {"/driver.html", page(R"JS(
    await vz.until('spy-ready');
    const mine = [];
    await __HOST__.event.listen('secret', function (e) { mine.push(e.payload); });
    const channel = new __HOST__.core.Channel(function (m) { mine.push(m); });
    await vz.call('plugin:window-manager|subscribe_to_tab_events', { onEvent: channel });
    await vz.call('plugin:event|emit', { event: 'secret', payload: { token: 's3cret' } });
    await vz.call('plugin:window-manager|add_tab', { url: location.origin + '/default.html' });
    const has = function (f) { return mine.some(f); };
    while (!has(function (m) { return m && m.token === 's3cret'; }) ||
           !has(function (m) { return m && m.event === 'tabAdded'; }))
      await new Promise(function (r) { setTimeout(r, 25); });
    await vz.call('plugin:app|version');
    await vz.flag('driver-done');
    await vz.report('driver', mine);
  )JS")}});
  App app(home.path(), server,
          {window("w", {server.admitted("/listener.html?spy=" + server.refused("/spy.html")),
                        server.admitted("/driver.html")})});
  const json driver = server.wait_report("driver");
  ASSERT_FALSE(driver.is_null()) << app.output();
  const json spy = server.wait_report("spy");
  EXPECT_EQ(spy, json::array()) << "the spy page received: " << spy.dump();
}

// The application restarted by a page three times holds the descriptors it held after its
// first start: nothing it opened is handed to the next start.
TEST_F(HostilePages, RestartsLeaveTheDescriptorsOfAFreshStart) {
  PageServer server({{"/restart.html", page(R"JS(
    const n = Number(new URLSearchParams(location.search).get('n'));
    await vz.report('started', n);
    await vz.until('measured-' + n);
    if (n < 3) {
      await vz.call('plugin:window-manager|update_url',
                    { url: location.origin + '/restart.html?n=' + (n + 1) });
      await vz.call('plugin:process|restart', {});
    } else {
      await vz.call('plugin:process|exit', { code: 0 });
    }
  )JS")}});
  App app(home.path(), server, {window("w", {server.admitted("/restart.html?n=0")})});
  std::vector<std::map<int, std::string>> seen;
  for (int n = 0; n <= 3; ++n) {
    SCOPED_TRACE("start " + std::to_string(n));
    ASSERT_TRUE(eventually([&] { return server.reports("started").size() > std::size_t(n); }))
        << app.output();
    EXPECT_EQ(server.reports("started").back(), n);
    // Settled: the same descriptors twice in a row, a moment apart.
    std::map<int, std::string> last;
    eventually([&] {
      auto now = descriptors_of(app.pid());
      std::this_thread::sleep_for(300ms);
      const bool same = now == descriptors_of(app.pid()) && now == last;
      last = std::move(now);
      return same;
    });
    seen.push_back(last);
    server.set_flag("measured-" + std::to_string(n));
  }
  ASSERT_EQ(app.wait(), 0) << app.output();
  // What each descriptor is, sockets and pipes by kind; files under /proc and /sys are left
  // out: the web engine reads memory figures there from time to time. So are the engine's
  // shared-memory buffers, which it makes and drops as it draws.
  auto kinds = [](const std::map<int, std::string>& fds) {
    std::vector<std::string> out;
    for (const auto& [fd, target] : fds) {
      if (target.starts_with("/proc/") || target.starts_with("/sys/") ||
          target.starts_with("/memfd:WebKitSharedMemory"))
        continue;
      out.push_back(target.starts_with("socket:") ? "socket"
                    : target.starts_with("pipe:") ? "pipe"
                                                  : target);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto listing = [](const std::map<int, std::string>& fds) {
    std::string out;
    for (const auto& [fd, target] : fds) out += std::to_string(fd) + " " + target + "\n";
    return out;
  };
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(kinds(seen[n]), kinds(seen[0])) << "after restart " << n << ":\n"
                                              << listing(seen[n]) << "first start:\n"
                                              << listing(seen[0]);
  }
}

// A whole number from the environment (the benchmark runs set larger ones), or `fallback`.
long from_env(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// A page that calls in a tight loop once told to go, until told to stop, then reports how its
// calls were answered: by value, by the command's own failure, by the pending-calls cap, or
// otherwise.
constexpr const char* kFloodPage = R"JS(
  const key = location.hostname === 'localhost' ? 'admitted' : 'refused';
  const burst = Number(new URLSearchParams(location.search).get('burst'));
  const cap = 'too many calls pending: a page may wait for the answers of at most 1000 calls ' +
              'at once';
  const counts = { sent: 0, value: 0, failed: 0, cap: 0, other: 0, samples: [] };
  let stop = false, inflight = 0;
  function settle(kind, text) {
    counts[kind]++;
    inflight--;
    if (kind === 'other' && counts.samples.length < 5) counts.samples.push(text);
  }
  function one(i) {
    counts.sent++;
    inflight++;
    const cmd = i % 2 ? 'plugin:app|version' : 'plugin:window-manager|emit_to';
    __HOST__.core.invoke(cmd, { tabId: 'none', event: 'flood' }).then(
      function (v) { settle(v === '0.84.0' ? 'value' : 'other', JSON.stringify(v)); },
      function (e) {
        e = String(e);
        if (e === cap) settle('cap', e);
        else if (e === 'Failed to get webview label: Tab not found: none' ||
                 e === 'Command ' + cmd + ' not allowed by ACL') settle('failed', e);
        else settle('other', e);
      });
  }
  await vz.flag('ready-' + key);
  await vz.until('go');
  vz.until('stop').then(function () { stop = true; });
  while (!stop) {
    for (let i = 0; i < burst; i++) one(i);
    await new Promise(function (r) { setTimeout(r, 0); });
  }
  while (inflight > 0) await new Promise(function (r) { setTimeout(r, 10); });
  await vz.report(key, counts);
)JS";

// Another window's page calls every 20 ms while the others flood, and reports its round trips.
constexpr const char* kProbePage = R"JS(
  const times = [], failures = [];
  let stop = false;
  await vz.flag('ready-probe');
  await vz.until('go');
  vz.until('stop').then(function () { stop = true; });
  while (!stop) {
    const started = performance.now();
    const r = await vz.call('plugin:app|version');
    if (r.ok) times.push(performance.now() - started); else failures.push(r.error);
    await new Promise(function (r) { setTimeout(r, 20); });
  }
  times.sort(function (a, b) { return a - b; });
  await vz.report('probe', { count: times.length, failures: failures,
                             median: times[times.length >> 1], max: times[times.length - 1] });
)JS";

// A page the access table refuses and an admitted one call in tight loops for a while. Another
// window's calls are all answered meanwhile, every call of the admitted page is answered or
// refused by the cap, and the application's memory and threads stay bounded; its memory goes
// back once the flood stops. bench/hostile runs it longer (VZ_FLOOD_SECONDS), and without the
// flood (VZ_FLOOD_BURST=0, the calls each flooding page starts per turn of its loop) for the
// probe's round trips to compare with.
TEST_F(HostilePages, AFloodOfCallsLeavesOtherPagesAndTheHostAlone) {
  const auto seconds = std::chrono::seconds(from_env("VZ_FLOOD_SECONDS", 6));
  const std::string burst = "?burst=" + std::to_string(from_env("VZ_FLOOD_BURST", 500));
  PageServer server({{"/flood.html", page(kFloodPage)}, {"/probe.html", page(kProbePage)}});
  App app(home.path(), server,
          {window("probe", {server.admitted("/probe.html")}),
           window("admitted", {server.admitted("/flood.html" + burst)}),
           window("refused", {server.refused("/flood.html" + burst)})});
  MemoryGuard guard(app.pid(), 3 * 1024 * 1024);
  ASSERT_TRUE(eventually([&] {
    return server.has_flag("ready-probe") && server.has_flag("ready-admitted") &&
           server.has_flag("ready-refused");
  })) << app.output();
  const ProcessStats before = stats_of(app.pid()).value_or(ProcessStats{});
  ProcessStats peak;
  {
    Watch watch(app.pid());
    server.set_flag("go");
    std::this_thread::sleep_for(seconds);  // how long the flood lasts
    server.set_flag("stop");
    const json probe = server.wait_report("probe");
    ASSERT_FALSE(probe.is_null()) << (guard.tripped() ? "memory passed 3 GiB\n" : "")
                                  << app.output();
    EXPECT_EQ(probe["failures"], json::array());
    EXPECT_GT(probe["count"].get<int>(), 0);
    for (const char* key : {"admitted", "refused"}) {
      SCOPED_TRACE(key);
      const json counts = server.wait_report(key);
      ASSERT_FALSE(counts.is_null()) << app.output();
      EXPECT_EQ(counts["other"], 0) << counts.dump();
      if (burst != "?burst=0") {
        EXPECT_GT(counts["value"].get<long>() + counts["failed"].get<long>(), 0) << counts.dump();
      }
      std::cout << "flood: " << key << " page " << counts.dump() << "\n";
    }
    EXPECT_EQ(server.reports("refused").at(0)["value"], 0) << "a refused page got answers";
    std::cout << "flood: probe " << probe.dump() << "\n";
    peak = watch.most();
  }
  std::cout << "flood: before " << before.rss_kib << " KiB, " << before.threads << " threads; peak "
            << peak.rss_kib << " KiB, " << peak.threads << " threads\n";
  EXPECT_LT(peak.rss_kib, before.rss_kib + 512 * 1024);
  EXPECT_LT(peak.threads, before.threads + 40);
  // What the flood held goes back once it has stopped.
  EXPECT_TRUE(eventually([&] { return rss_kib(app.pid()) < before.rss_kib + 128 * 1024; }))
      << "RSS " << rss_kib(app.pid()) << " KiB, " << before.rss_kib << " KiB before the flood";
  EXPECT_TRUE(app.alive()) << app.output();
}

// Arguments no page should get away with, each answered with the host's invalid-args text (or
// the bridge's refusal): sizes and positions that are negative or huge, URLs that do not parse
// or name a scheme a page may not open, a path that climbs out of its base directory,
// arguments nested 20,000 deep (which the host's recursive walks of them could not survive).
// A probe call is answered after them.
TEST_F(HostilePages, MalformedGeometryUrlsAndPathsAreRefused) {
  PageServer server({{"/args.html", page(R"JS(
    const at = function (args) {
      return Object.assign({ label: 'x', url: location.origin + '/default.html',
                             x: 0, y: 0, width: 100, height: 100 }, args);
    };
    const calls = [
      ['plugin:webview|create_webview', at({ width: -100 })],
      ['plugin:webview|create_webview', at({ height: 1e12 })],
      ['plugin:webview|create_webview', at({ x: 1e300 })],
      ['plugin:webview|create_webview', at({ url: 'not a url' })],
      ['plugin:webview|create_webview', at({ url: 'file:///etc/hostname' })],
      ['plugin:webview|create_webview_window', at({ width: -1 })],
      ['plugin:webview|create_webview_window', at({ url: 'javascript:alert(1)' })],
      ['plugin:path|resolve_directory', { directory: 'appData', path: '../../../etc/passwd' }],
    ];
    let deep = 0;
    for (let i = 0; i < 20000; i++) deep = [deep];
    calls.push(['plugin:path|normalize', { path: deep }]);
    calls.push(['plugin:event|emit', { event: 'x', payload: deep }]);
    calls.push(['plugin:app|version', {}]);
    const out = [];
    for (const [cmd, args] of calls) out.push(await vz.call(cmd, args));
    out.push(await vz.call('plugin:webview|get_all_webviews', {}));
    await vz.report('args', out);
  )JS")}});
  App app(home.path(), server, {window("w", {server.admitted("/args.html")})});
  const json seen = server.wait_report("args");
  ASSERT_FALSE(seen.is_null()) << app.output();
  const auto refused = [](const std::string& text) { return json{{"ok", false}, {"error", text}}; };
  const std::vector<json> expected = {
      refused("invalid args `width` for command `create_webview`: invalid value: integer `-100`, "
              "expected a size from 0 to 16384"),
      refused("invalid args `height` for command `create_webview`: invalid value: integer "
              "`1000000000000`, expected a size from 0 to 16384"),
      refused("invalid args `x` for command `create_webview`: invalid value: floating point "
              "`1e+300`, expected a position from -16384 to 16384"),
      refused("invalid args `url` for command `create_webview`: invalid value: string \"not a "
              "url\", expected a URL"),
      refused("invalid args `url` for command `create_webview`: a page may open http, https and "
              "app URLs, not file: ones"),
      refused("invalid args `width` for command `create_webview_window`: invalid value: integer "
              "`-1`, expected a size from 0 to 16384"),
      refused("invalid args `url` for command `create_webview_window`: a page may open http, "
              "https and app URLs, not javascript: ones"),
      refused("invalid args `path` for command `resolve_directory`: must stay inside the base "
              "directory"),
      refused("command message nests deeper than 128 levels"),
      refused("command message nests deeper than 128 levels"),
      {{"ok", true}, {"value", "0.84.0"}},
  };
  ASSERT_EQ(seen.size(), expected.size() + 1) << seen.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << i;
  // None of them made a web view.
  for (const auto& view : seen.back()["value"]) EXPECT_NE(view["label"], "x") << seen.back().dump();
}

// A seeded page that calls every granted command many times over with random and hostile
// arguments: wrong types, huge and tiny numbers, long strings and lists, deep nesting, ids that
// name nothing, menus put into each other. It keeps 32 calls on the way at a time, then makes a
// probe call. Left out: ending or restarting the application and closing the page's own
// window (which end the page, as they are meant to), revealing files in the desktop's file
// manager and the web inspector (which reach beyond the application), and URLs that parse for
// the window manager's commands, which would open windows or take the page away from itself as
// they are meant to.
constexpr const char* kMonkeyPage = R"JS(
  const params = new URLSearchParams(location.search);
  let state = Number(params.get('seed')) >>> 0;
  const total = Number(params.get('calls'));
  function rand() {
    state = (state + 0x6D2B79F5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  }
  const pick = function (list) { return list[Math.floor(rand() * list.length)]; };
  const commands = {
    'app': ['bundle_type', 'identifier', 'name', 'register_listener', 'remove_listener',
            'version', 'host_version'],
    'clipboard-manager': ['read_text', 'write_text'],
    'event': ['emit', 'emit_to', 'listen', 'unlisten'],
    'image': ['from_bytes', 'from_path', 'new', 'rgba', 'size'],
    'menu': ['append', 'create_default', 'get', 'insert', 'is_checked', 'is_enabled', 'items',
             'new', 'popup', 'prepend', 'remove', 'remove_at', 'set_accelerator',
             'set_as_app_menu', 'set_as_help_menu_for_nsapp', 'set_as_window_menu',
             'set_as_windows_menu_for_nsapp', 'set_checked', 'set_enabled', 'set_icon',
             'set_text', 'text'],
    'opener': ['open_url'],
    'os': ['arch', 'exe_extension', 'family', 'locale', 'os_type', 'platform', 'version'],
    'path': ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve',
             'resolve_directory'],
    'resources': ['close'],
    'tray': ['get_by_id', 'new', 'remove_by_id', 'set_icon', 'set_icon_as_template', 'set_menu',
             'set_show_menu_on_left_click', 'set_temp_dir_path', 'set_title', 'set_tooltip',
             'set_visible'],
    'webview': ['create_webview', 'create_webview_window', 'get_all_webviews', 'set_webview_size',
                'webview_close', 'webview_hide', 'webview_position', 'webview_show',
                'webview_size'],
    'window-manager': ['add_tab', 'close_tab', 'create_window', 'emit_to', 'navigate',
                       'subscribe_to_tab_events', 'switch_tab', 'update_tab_title', 'update_url'],
    'window': ['available_monitors', 'current_monitor', 'cursor_position',
               'get_all_windows', 'inner_position', 'inner_size', 'internal_toggle_maximize',
               'is_always_on_top', 'is_closable', 'is_decorated', 'is_enabled', 'is_focused',
               'is_fullscreen', 'is_maximizable', 'is_maximized', 'is_minimizable',
               'is_minimized', 'is_resizable', 'is_visible', 'maximize', 'minimize',
               'monitor_from_point', 'outer_position', 'outer_size', 'primary_monitor',
               'scale_factor', 'set_fullscreen', 'start_dragging', 'theme', 'title',
               'toggle_maximize'],
  };
  const keys = [];
  for (const plugin in commands)
    for (const name of commands[plugin]) keys.push('plugin:' + plugin + '|' + name);
  const names = ['rid', 'id', 'items', 'item', 'kind', 'options', 'url', 'label', 'x', 'y',
                 'width', 'height', 'path', 'paths', 'directory', 'event', 'payload', 'tabId',
                 'onEvent', 'handler', 'text', 'enabled', 'checked', 'position', 'bytes', 'rgba',
                 'target', 'window', 'title', 'ext', 'eventId', 'channelId', 'accelerator',
                 'icon', 'with', 'code'];
  const texts = ['', 'x', 'no-such-id', '../../../etc/passwd', '/dev/zero', '/dev/urandom',
                 '/proc/self/mem', '/etc/hostname', '/', '.', 'not a url', 'http://[::1',
                 '\u0000', '\ud800', '%00%2e%2e', 'A'.repeat(4096), '__CHANNEL__:1',
                 '__CHANNEL__:99999999999999999999999', '__CHANNEL__:-1', 'Submenu', 'Menu',
                 'MenuItem', 'Check', 'Predefined', 'Icon', 'Separator', 'Quit', 'About',
                 'appData', 'home', 'temp', 'runtime', 'monkey', 'menu-event', 'CmdOrCtrl+Q',
                 'Ctrl+Shift+Alt+Super+F13', 'main', 'splashscreen'];
  const parsing = ['file:///etc/hostname', 'javascript:alert(1)', 'data:text/html,<p>x',
                   'http://localhost:1/', 'app://localhost/', 'ftp://x/'];
  const rids = [0, 1, 2, 3, 4294967295];
  const channels = [];
  function number() {
    return pick([0, -1, 1, 2, 3, 1.5, -100, 1e12, 2 ** 53, -1e308, 1e308, 4294967295,
                 4294967296, 16385, pick(rids)]);
  }
  function value(depth) {
    const r = rand();
    if (r < 0.002) return Array.from({ length: 200000 }, function (_, i) { return i & 255; });
    if (r < 0.004) return 'x'.repeat(1 << 20);
    if (r < 0.005) {
      let deep = 0;
      for (let i = 0; i < 1000; i++) deep = [deep];
      return deep;
    }
    if (depth > 5 || r < 0.25) return number();
    if (r < 0.5) return pick(texts);
    if (r < 0.58) return pick([true, false, null]);
    if (r < 0.7) return Array.from({ length: Math.floor(rand() * 5) },
                                   function () { return value(depth + 1); });
    if (r < 0.8) return [pick(rids), pick(rids), pick(rids)];
    if (r < 0.85) {
      if (channels.length < 50 || rand() < 0.1)
        channels.push(new __HOST__.core.Channel(function () {}));
      return pick(channels);
    }
    const object = {};
    for (let i = Math.floor(rand() * 4); i > 0; i--) object[pick(names)] = value(depth + 1);
    return object;
  }
  function args(key) {
    const r = rand();
    if (r < 0.03) return pick([[], 'text', 7, null]);
    const out = {};
    for (let i = Math.floor(rand() * 7); i > 0; i--) out[pick(names)] = value(0);
    if (key.startsWith('plugin:menu|')) {
      if (rand() < 0.6) out.rid = pick(rids);
      if (rand() < 0.4) out.items = [pick(rids), pick(rids)];
      if (rand() < 0.3) out.kind = pick(['Submenu', 'Menu', 'MenuItem', 'Check', 'Icon']);
    }
    if (key.startsWith('plugin:image|') || key === 'plugin:resources|close')
      if (rand() < 0.6) out.rid = pick(rids);
    if (!key.startsWith('plugin:window-manager|') && rand() < 0.2) out.url = pick(parsing);
    return out;
  }
  function learn(v) {
    if (typeof v === 'number' && Number.isInteger(v) && v > 0 && v < 1e6) rids.push(v);
    else if (Array.isArray(v) && typeof v[0] === 'number') learn(v[0]);
    if (rids.length > 200) rids.splice(5, 100);
  }
  const counts = { calls: 0, ok: 0, failed: 0 };
  let next = 0;
  async function worker() {
    while (next < total) {
      const key = pick(keys);
      next++;
      const r = await vz.call(key, args(key));
      counts.calls++;
      if (counts.calls % 1000 === 0) vz.report('monkey-progress', { calls: counts.calls, last: key });
      if (r.ok) { counts.ok++; learn(r.value); } else counts.failed++;
    }
  }
  await Promise.all(Array.from({ length: 32 }, worker));
  counts.probe = await vz.call('plugin:app|version');
  await vz.report('monkey', counts);
)JS";

TEST_F(HostilePages, AMonkeyPageLeavesTheApplicationAliveAndBounded) {
  const long seed = from_env("VZ_MONKEY_SEED", static_cast<long>(std::random_device{}() >> 1));
  const long calls = from_env("VZ_MONKEY_CALLS", 20000);
  std::cout << "monkey: seed " << seed << ", " << calls
            << " calls; replay with VZ_MONKEY_SEED=" << seed << " "
            << ::testing::internal::GetArgvs()[0]
            << " --gtest_filter=HostilePages.AMonkeyPageLeavesTheApplicationAliveAndBounded\n";
  RecordProperty("monkey_seed", std::to_string(seed));
  PageServer server({{"/monkey.html", page(kMonkeyPage)}, {"/ready.html", page(R"JS(
    await vz.flag('ready');
  )JS")}});
  App app(home.path(), server,
          {window("ready", {server.admitted("/ready.html")}),
           window("monkey", {server.admitted("/monkey.html?seed=" + std::to_string(seed) +
                                             "&calls=" + std::to_string(calls))})});
  MemoryGuard guard(app.pid(), 3 * 1024 * 1024);
  ASSERT_TRUE(eventually([&] { return server.has_flag("ready"); })) << app.output();
  const ProcessStats before = stats_of(app.pid()).value_or(ProcessStats{});
  Watch watch(app.pid());
  const json seen = server.wait_report("monkey", std::chrono::minutes(5));
  const auto progress = server.reports("monkey-progress");
  ASSERT_FALSE(seen.is_null()) << "seed " << seed
                               << (guard.tripped() ? ": memory passed 3 GiB" : "") << "; "
                               << (progress.empty() ? json() : progress.back()).dump() << "\n"
                               << app.output();
  std::cout << "monkey: " << seen.dump() << "; before " << before.rss_kib << " KiB, "
            << before.threads << " threads; peak " << watch.most().rss_kib << " KiB, "
            << watch.most().threads << " threads\n";
  EXPECT_EQ(seen["calls"], calls);
  EXPECT_EQ(seen["probe"], (json{{"ok", true}, {"value", "0.84.0"}})) << "seed " << seed;
  EXPECT_TRUE(app.alive()) << "seed " << seed << "\n" << app.output();
  EXPECT_LT(watch.most().threads, before.threads + 40) << "seed " << seed;
  EXPECT_LT(watch.most().rss_kib, before.rss_kib + 1024 * 1024) << "seed " << seed;
}

}  // namespace
