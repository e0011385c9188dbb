#include "plugin/app_cache/version_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/debug_form.h"
#include "support/fs.h"
#include "support/log.h"
#include "testing/files.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"

namespace window_manager_plugin::app_cache::version_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing_support::file_content;
using testing_support::HttpFixture;
using testing_support::put_file;
using testing_support::TempDir;

constexpr std::string_view kTarget = "window_manager_plugin::app_cache::version_manager";
const support::http::Options kShortStall{
    .connect_timeout = 5s, .low_speed_limit = 1, .low_speed_time = 1s};
constexpr std::uint64_t kHour = 3600;  // one periodic check (the immediate one) per test

// An archive made by Info-ZIP `zip` holding index.html with `page`.
std::string zip_site(const fs::path& work, const std::string& page) {
  fs::create_directories(work / "site");
  put_file(work / "site" / "index.html", page);
  std::string cmd = "cd '" + (work / "site").string() + "' && zip -q -X ../site.zip index.html";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  auto bytes = file_content(work / "site.zip");
  fs::remove_all(work / "site");
  fs::remove(work / "site.zip");
  return bytes;
}

// A loopback port nobody listens on at the moment of the call.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The init configuration endpoint and the archive server of one test.
class Publisher {
 public:
  Publisher() {
    fixture_.server().Get("/init.json", [this](const httplib::Request&, httplib::Response& res) {
      int n = init_requests_.fetch_add(1) + 1;
      std::unique_lock lock(mutex_);
      if (n >= hold_from_) released_.wait_for(lock, 10s, [this] { return release_; });
      res.set_content(init_body_, "application/json");
    });
    fixture_.server().Get(R"(/archives/([^/]+)/([^/]+)\.zip)", [this](const httplib::Request& req,
                                                                      httplib::Response& res) {
      const int now = in_flight_.fetch_add(1) + 1;
      for (int seen = max_in_flight_.load();
           now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
      }
      const int fds = open_descriptors();
      for (int seen = max_fds_.load(); fds > seen && !max_fds_.compare_exchange_weak(seen, fds);) {
      }
      struct Leave {
        std::atomic<int>& count;
        ~Leave() { count.fetch_sub(1); }
      } leave{in_flight_};
      std::lock_guard lock(mutex_);
      std::string key = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
      requested_.push_back(key);
      auto it = archives_.find(key);
      if (it == archives_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/zip");
    });
    fixture_.start();
  }

  void set_document(const std::string& versions_json) {
    set_body(R"({"assetBaseUrls": [")" + fixture_.url("/archives///") + R"("], "versions": )" +
             versions_json + "}");
  }
  void set_body(std::string body) {
    std::lock_guard lock(mutex_);
    init_body_ = std::move(body);
  }
  void add_archive(const std::string& key, std::string bytes) {
    std::lock_guard lock(mutex_);
    archives_[key] = std::move(bytes);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    auto out = requested_;
    std::sort(out.begin(), out.end());
    return out;
  }
  int init_requests() const { return init_requests_.load(); }
  // The most archive requests answered at once, and the most descriptors the process held
  // when one arrived.
  int max_in_flight() const { return max_in_flight_.load(); }
  int max_fds() const { return max_fds_.load(); }

  // Holds the answer to the n-th and later init requests until release(): a test can then
  // see the periodic check begin and let it finish.
  void hold_from(int n) {
    std::lock_guard lock(mutex_);
    hold_from_ = n;
  }
  void release() {
    std::lock_guard lock(mutex_);
    release_ = true;
    released_.notify_all();
  }
  // Waits (bounded) until `n` init requests arrived.
  bool wait_for_init_requests(int n) const {
    for (int i = 0; i < 500 && init_requests_.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return init_requests_.load() >= n;
  }
  std::string init_url() const { return fixture_.url("/init.json"); }

 private:
  std::mutex mutex_;
  std::string init_body_;
  std::map<std::string, std::string> archives_;
  std::vector<std::string> requested_;
  std::atomic<int> init_requests_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> max_fds_{0};
  int hold_from_ = 1 << 30;
  bool release_ = false;
  std::condition_variable released_;
  // Last, so it goes first: the server's threads are joined before the data they read dies.
  HttpFixture fixture_;
};

std::vector<std::string> mounted_apps(const VersionManager& manager) {
  auto store = manager.handler()->lock();
  EXPECT_TRUE(store.has_value());
  std::vector<std::string> out;
  for (const auto& [app, mounted] : (*store)->apps())
    out.push_back(app + ":" + mounted.cache.version);
  std::sort(out.begin(), out.end());
  return out;
}

std::string state_text(const models::VersionMap& versions, std::uint16_t port) {
  std::string out = "{\n  \"versions\": {";
  bool first = true;
  for (const auto& [app, version] : versions) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    \"" + app + "\": \"" + version + "\"";
  }
  out += versions.empty() ? "}" : "\n  }";
  return out + ",\n  \"httpPort\": " + std::to_string(port) + "\n}";
}

class VersionManagerTest : public ::testing::Test {
 protected:
  fs::path cache_dir() const { return tmp_ / "data" / "appCache"; }
  fs::path state_file() const { return tmp_ / "config" / "app-state.json"; }

  std::shared_ptr<VersionManager> create(std::vector<std::string> urls) {
    auto created =
        VersionManager::create(cache_dir(), state_file(), std::move(urls), kHour, kShortStall);
    EXPECT_TRUE(created.has_value()) << created.error();
    if (!created) return nullptr;
    EXPECT_EQ(created->port, created->manager->port());
    EXPECT_NE(created->port, 0);
    return created->manager;
  }

  // Lets the periodic check's first check (held at its `n`-th init request) run to its end
  // and waits, bounded, until it has ended. The check's last step, the state file write,
  // is made to fail (a directory stands at the file's path) so that the check ends with its
  // error line: the one sign of its end that this thread can wait for, and after which the
  // check's thread only sleeps.
  bool finish_periodic_check(int n) {
    if (!publisher_.wait_for_init_requests(n)) return false;
    fs::remove(state_file());
    fs::create_directory(state_file());
    publisher_.release();
    for (int i = 0; i < 500; ++i) {
      for (const auto& line : log_.messages(kTarget)) {
        if (line.starts_with("Error checking updates: ")) {
          EXPECT_EQ(line, "Error checking updates: Is a directory (os error 21)");
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The periodic check ends before the publisher and the log it uses: a check held by the
  // publisher is let go first.
  ~VersionManagerTest() override {
    publisher_.release();
    tasks_.stop_and_join();
  }

  TempDir tmp_;
  Publisher publisher_;
  support::log::Capture log_;
  host::runtime::TaskSet tasks_;
};

TEST_F(VersionManagerTest, FirstStartFetchesDownloadsMountsAndRecords) {
  publisher_.set_document(R"({"a": "1.0.0", "b": "2"})");
  // Built once: two builds a ZIP-timestamp tick apart differ in their bytes.
  const auto a_zip = zip_site(tmp_.path(), "<p>a</p>");
  publisher_.add_archive("a/1.0.0", a_zip);
  publisher_.add_archive("b/2", zip_site(tmp_.path(), "<p>b</p>"));
  publisher_.hold_from(2);
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);
  EXPECT_FALSE(fs::exists(state_file())) << "nothing is written by create";

  ASSERT_TRUE(manager->initialize(tasks_.spawner()).has_value());
  EXPECT_THAT(mounted_apps(*manager), ElementsAre("a:1.0.0", "b:2"));
  EXPECT_EQ(file_content(cache_dir() / "a" / "1.0.0.zip"), a_zip);
  models::VersionMap versions{{"a", "1.0.0"}, {"b", "2"}};
  EXPECT_EQ(file_content(state_file()), state_text(versions, manager->port()));

  // The local server serves what was mounted.
  auto client = support::http::Client::create(kShortStall);
  auto page = client->get("http://127.0.0.1:" + std::to_string(manager->port()) + "/b/index.html");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->body, "<p>b</p>");

  // The periodic check runs at once, finds both archives, downloads nothing and goes on
  // to write the state file.
  ASSERT_TRUE(finish_periodic_check(2));
  EXPECT_EQ(publisher_.init_requests(), 2);
  EXPECT_THAT(publisher_.requested(), ElementsAre("a/1.0.0", "b/2"));

  auto lines = log_.messages(kTarget);
  EXPECT_THAT(lines, Contains("Initializing VersionManager"));
  EXPECT_THAT(lines, Contains(R"(New version detected for "a": "1.0.0", downloading...)"));
  EXPECT_THAT(lines, Contains(R"(Downloaded "b" version "2" (will be applied on restart))"));
  EXPECT_THAT(lines, Contains(R"(Mounting versions: {"a": "1.0.0", "b": "2"})"));
  EXPECT_THAT(lines, Contains(R"(Mounted "a" version "1.0.0")"));
  EXPECT_THAT(lines, Contains(R"(Checking updates VersionInfo { asset_base_urls: [")" +
                              publisher_.init_url().substr(0, publisher_.init_url().size() - 10) +
                              R"(/archives///"], versions: {"a": "1.0.0", "b": "2"} })"));
}

TEST_F(VersionManagerTest, RecordedVersionsAreMountedAndOthersPruned) {
  put_file(state_file(), R"({"versions": {"a": "1"}, "httpPort": null, "other": true})");
  put_file(cache_dir() / "a" / "1.zip", zip_site(tmp_.path(), "one"));
  put_file(cache_dir() / "a" / "0.9.zip", zip_site(tmp_.path(), "old"));
  put_file(cache_dir() / "b" / "3.zip", zip_site(tmp_.path(), "b"));
  put_file(cache_dir() / "a" / "2.tmp", "partial");
  publisher_.set_document(R"({"a": "1"})");
  publisher_.hold_from(1);  // no check may finish before initialize has returned
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);

  ASSERT_TRUE(manager->initialize(tasks_.spawner()).has_value());
  EXPECT_THAT(mounted_apps(*manager), ElementsAre("a:1"));
  EXPECT_TRUE(fs::exists(cache_dir() / "a" / "1.zip"));
  EXPECT_FALSE(fs::exists(cache_dir() / "a" / "0.9.zip"));
  EXPECT_FALSE(fs::exists(cache_dir() / "b" / "3.zip"));
  EXPECT_FALSE(fs::exists(cache_dir() / "a" / "2.tmp"));
  EXPECT_FALSE(manager->cache()->has_version("b", "3"));
  auto lines = log_.messages(kTarget);
  EXPECT_THAT(lines, ::testing::Not(Contains(::testing::StartsWith("Checking updates"))));
  EXPECT_THAT(lines, ::testing::Not(Contains(::testing::StartsWith("Failed"))));

  // The periodic check's first check runs at once and has nothing to download.
  ASSERT_TRUE(finish_periodic_check(1));
  EXPECT_TRUE(publisher_.requested().empty());
}

TEST_F(VersionManagerTest, MissingRecordedArchiveFallsBackToACheck) {
  put_file(state_file(), R"({"versions": {"a": "1"}})");
  publisher_.set_document(R"({"a": "2"})");
  publisher_.add_archive("a/2", zip_site(tmp_.path(), "two"));
  publisher_.hold_from(2);
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);

  ASSERT_TRUE(manager->initialize(tasks_.spawner()).has_value());
  EXPECT_THAT(log_.messages(kTarget), Contains("Failed to mount versions: Version not found: a/1"));
  EXPECT_THAT(mounted_apps(*manager), ElementsAre("a:2"));
  EXPECT_EQ(file_content(state_file()), state_text({{"a", "2"}}, manager->port()));
  ASSERT_TRUE(finish_periodic_check(2)) << "the periodic check starts";
}

TEST_F(VersionManagerTest, EntriesThatAreNotPlainPathComponentsNeverTouchTheFileSystem) {
  publisher_.set_document(
      R"({"": "1", "..": "1", ".": "1", "a/b": "1", "x\\y": "1", "v": "..", "w": "1/2", "ok": "1"})");
  publisher_.add_archive("ok/1", zip_site(tmp_.path(), "ok"));
  publisher_.hold_from(2);
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);

  ASSERT_TRUE(manager->initialize(tasks_.spawner()).has_value());
  EXPECT_THAT(publisher_.requested(), ElementsAre("ok/1"));
  EXPECT_THAT(mounted_apps(*manager), ElementsAre("ok:1"));
  EXPECT_EQ(file_content(state_file()), state_text({{"ok", "1"}}, manager->port()));
  std::vector<std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path()))
    tree.push_back(fs::relative(e.path(), tmp_.path()));
  std::sort(tree.begin(), tree.end());
  EXPECT_THAT(tree, ElementsAre("config", "config/app-state.json", "data", "data/appCache",
                                "data/appCache/ok", "data/appCache/ok/1.zip"));
  ASSERT_TRUE(finish_periodic_check(2));
}

// A large document none of whose archives can be fetched: a check writes a few lines of each
// kind and one line with the count of the rest, whatever the number of apps, and leaves no
// folder behind (each failed download made one).
TEST_F(VersionManagerTest, ALargeDocumentWritesABoundedNumberOfLinesPerCheck) {
  constexpr int kApps = 5000;
  std::string versions = "{";
  for (int i = 0; i < kApps; ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%s\"app%05d\": \"1\"", i ? ", " : "", i);
    versions += entry;
  }
  versions += R"(, "": "1", "x": "..", "evil\u202e": "1"})";
  publisher_.set_body(R"({"assetBaseUrls": [], "versions": )" + versions + "}");
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);

  auto info = manager->check_updates();
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->versions.size(), std::size_t{kApps} + 1);
  auto lines = log_.messages(kTarget);
  ASSERT_EQ(lines.size(), 1 + 1 + kMaxLinesPerKind + 1 + kMaxLinesPerKind + 1);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Checking updates VersionInfo { asset_base_urls: "
                                              "[], versions: {\"app00000\": \"1\""));
  EXPECT_THAT(lines[0], ::testing::EndsWith(R"("app04999": "1", "evil\u{202e}": "1"} })"));
  EXPECT_EQ(lines[1], "Skipped 2 entries whose app name or version is not a plain path component");
  for (std::size_t i = 0; i < kMaxLinesPerKind; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "New version detected for \"app%05zu\": \"1\", downloading...",
                  i);
    EXPECT_EQ(lines[2 + i], line);
  }
  EXPECT_EQ(lines[2 + kMaxLinesPerKind], std::to_string(kApps + 1 - kMaxLinesPerKind) +
                                             " more new versions detected, downloading...");
  // The downloads run a few at a time: which ones write their line is not fixed.
  const auto failed = ::testing::MatchesRegex(
      R"re(Failed to download "(app[0-9]{5}|evil\\u\{202e\})" version "1": Failed to )re"
      R"re(download: Failed to download .* from all URLs)re");
  for (std::size_t i = 0; i < kMaxLinesPerKind; ++i)
    EXPECT_THAT(lines[3 + kMaxLinesPerKind + i], failed);
  EXPECT_EQ(lines.back(), "Failed to download " + std::to_string(kApps + 1 - kMaxLinesPerKind) +
                              " more versions");
  EXPECT_TRUE(fs::is_empty(cache_dir()));
}

// A document naming many apps downloads them a few at a time: descriptors and threads stay
// bounded whatever the count, and every app is downloaded, mounted and recorded.
TEST_F(VersionManagerTest, AThousandAppsDownloadAFewAtATime) {
  constexpr int kApps = 1000;
  const std::string archive = zip_site(tmp_.path(), "<p>app</p>");
  std::string document = "{";
  models::VersionMap versions;
  for (int i = 0; i < kApps; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "app%04d", i);
    document += std::string(i ? ", " : "") + "\"" + name + "\": \"1\"";
    versions[name] = "1";
    publisher_.add_archive(std::string(name) + "/1", archive);
  }
  publisher_.set_document(document + "}");
  publisher_.hold_from(2);
  const int before = open_descriptors();
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);

  ASSERT_TRUE(manager->initialize(tasks_.spawner()).has_value());
  EXPECT_EQ(publisher_.requested().size(), std::size_t{kApps});
  EXPECT_EQ(mounted_apps(*manager).size(), std::size_t{kApps});
  EXPECT_EQ(file_content(state_file()), state_text(versions, manager->port()));
  EXPECT_LE(publisher_.max_in_flight(), static_cast<int>(kMaxConcurrentDownloads));
  // The local server, the client's kept connections and the downloads under way: a few
  // dozen at most, where one download per app at once held over two thousand.
  EXPECT_LE(publisher_.max_fds(), before + 64) << "descriptors before the check: " << before;
  ASSERT_TRUE(finish_periodic_check(2));
}

// Names and versions with control characters, NUL or of any length reach neither the file
// system, the archive server nor a log line.
TEST_F(VersionManagerTest, HostileNamesAreDroppedBeforeTheyReachFilesOrLogs) {
  const std::string long_version(100000, '9');
  publisher_.set_document(
      R"({"a\nb": "1", "..\u0000x": "1", "c": "1\r\n[x]", "\u001b[2Jd": "1", "e": ")" +
      long_version + R"(", "ok": "1"})");
  publisher_.add_archive("ok/1", zip_site(tmp_.path(), "ok"));
  publisher_.hold_from(2);
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);

  ASSERT_TRUE(manager->initialize(tasks_.spawner()).has_value());
  EXPECT_THAT(publisher_.requested(), ElementsAre("ok/1"));
  EXPECT_THAT(mounted_apps(*manager), ElementsAre("ok:1"));
  EXPECT_EQ(file_content(state_file()), state_text({{"ok", "1"}}, manager->port()));
  std::vector<std::string> cached;
  for (const auto& e : fs::directory_iterator(cache_dir())) cached.push_back(e.path().filename());
  EXPECT_THAT(cached, ElementsAre("ok"));
  const std::string base = publisher_.init_url().substr(0, publisher_.init_url().size() - 10);
  EXPECT_THAT(log_.messages(kTarget),
              Contains(R"(Checking updates VersionInfo { asset_base_urls: [")" + base +
                       R"(/archives///"], versions: {"ok": "1"} })"));
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find_first_of(std::string("\r\x1b\0", 3)), std::string::npos)
        << support::debug_quote(line);
    EXPECT_EQ(line.find(long_version), std::string::npos);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), line.ends_with('\n') ? 1 : 0)
        << support::debug_quote(line);
  }
  ASSERT_TRUE(finish_periodic_check(2));
}

// "app-state.json" that cannot be read, or is not a valid record, counts as missing: reading
// it neither blocks nor grows the process, its port is not taken, and the reason is logged
// before the file is replaced at the next write. A missing file is the first start: no line.
TEST_F(VersionManagerTest, UnreadableStateFilesAreLoggedAndCountAsMissing) {
  // A port that is free now: a valid file recording it gets it back.
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  const std::string valid = R"({"versions": {}, "httpPort": )" + std::to_string(port) + "}";
  const std::string path = state_file().string();
  const std::string unreadable = "Failed to load state: State file not found: " + path + ": ";
  const std::string corrupted = "Failed to load state: State file corrupted: " + path + ": ";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string line;  // empty: none
    bool taken = false;
  };
  const Case cases[] = {
      {"regular", [&] { put_file(state_file(), valid); }, "", true},
      {"missing", [] {}, ""},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(state_file().c_str(), 0600), 0); },
       unreadable + "not a regular file"},
      {"symlink to /dev/zero", [&] { fs::create_symlink("/dev/zero", state_file()); },
       unreadable + "not a regular file"},
      {"directory", [&] { fs::create_directory(state_file()); },
       unreadable + "Is a directory (os error 21)"},
      {"over the size bound",
       [&] { put_file(state_file(), valid + std::string(support::fs::kMaxStateFileSize, ' ')); },
       unreadable + "file is larger than " + std::to_string(support::fs::kMaxStateFileSize) +
           " bytes"},
      {"not UTF-8", [&] { put_file(state_file(), "{\"versions\": {\"a\": \"\xff\"}}"); },
       unreadable + "stream did not contain valid UTF-8"},
      {"deep nesting",
       [&] { put_file(state_file(), std::string(100000, '[') + std::string(100000, ']')); },
       corrupted + "recursion limit exceeded at line 1 column 129"},
      {"invalid record", [&] { put_file(state_file(), R"({"httpPort": 1})"); },
       corrupted + "missing field `versions` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(state_file().parent_path());
    fs::remove_all(state_file());
    c.plant();
    support::log::Capture capture;
    auto created = VersionManager::create(cache_dir(), state_file(), {}, kHour, kShortStall);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->port == port, c.taken);
    const std::string tag = "[" + std::string(kTarget) + "]";
    std::vector<std::string> expected;
    if (!c.line.empty()) expected.push_back(tag + "[WARN] " + c.line);
    std::vector<std::string> seen;
    for (const auto& line : capture.lines()) {
      const std::string rest = line.substr(22);  // without the time stamp
      if (rest.starts_with(tag)) seen.push_back(rest);
    }
    EXPECT_EQ(seen, expected);
  }
}

// Temporaries of interrupted state file writes go at the next start.
TEST_F(VersionManagerTest, LeftOverTemporariesOfTheStateFileAreRemoved) {
  const fs::path leftover = state_file().parent_path() / ".app-state.json.00112233aabbccdd.tmp";
  put_file(leftover, "{\"versions\"");
  auto manager = create({});
  ASSERT_TRUE(manager);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST(VersionManager, PlainPathComponents) {
  const std::string bad[] = {"",
                             ".",
                             "..",
                             "a/b",
                             "x\\y",
                             "/",
                             "a/",
                             "a\nb",
                             "a\rb",
                             "\tx",
                             "\x1b[31m",
                             "x\x7f",
                             std::string("..\0x", 4),
                             std::string("a\0", 2),
                             std::string(kMaxNameLength + 1, 'a')};
  for (const auto& text : bad)
    EXPECT_FALSE(is_plain_path_component(text)) << support::debug_quote(text);
  for (const std::string& good :
       std::vector<std::string>{"a", "1.2.3", "...", ".hidden", "a b", "caf\xc3\xa9",
                                std::string(kMaxNameLength, 'a')}) {
    EXPECT_TRUE(is_plain_path_component(good)) << good;
  }
}

TEST_F(VersionManagerTest, NoEndpointsFailsTheStartUpCheck) {
  auto manager = create({});
  ASSERT_TRUE(manager);
  auto r = manager->initialize(tasks_.spawner());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::DownloadFailed);
  EXPECT_EQ(r.error().text(), "Failed to download: All endpoint URLs failed");
  EXPECT_THAT(log_.messages(kTarget),
              Contains("Failed to check updates: Failed to download: All endpoint URLs failed"));
  EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(VersionManagerTest, FailedDownloadsAreStillRecordedAndFailTheMount) {
  publisher_.set_document(R"({"a": "1"})");  // the archive server answers 404
  auto manager = create({publisher_.init_url()});
  ASSERT_TRUE(manager);
  auto r = manager->initialize(tasks_.spawner());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "Version not found: a/1");
  auto lines = log_.messages(kTarget);
  EXPECT_THAT(lines, Contains(R"(Failed to download "a" version "1": request to )" +
                              publisher_.init_url().substr(0, publisher_.init_url().size() - 10) +
                              "/archives/a/1.zip failed with status 404 Not Found"));
  EXPECT_THAT(lines,
              Contains("Failed to mount versions after update check: Version not found: a/1"));
  EXPECT_EQ(file_content(state_file()), state_text({{"a", "1"}}, manager->port()));
  EXPECT_FALSE(manager->cache()->has_version("a", "1"));
  EXPECT_TRUE(fs::is_empty(cache_dir())) << "the folder made for the download is gone";
  // No periodic check follows a failed initialize.
  EXPECT_EQ(tasks_.running(), 0u);
  EXPECT_EQ(publisher_.init_requests(), 1);
}

TEST_F(VersionManagerTest, RecordedPortIsReusedAndInvalidStateIsIgnored) {
  auto first = create({publisher_.init_url()});
  ASSERT_TRUE(first);
  std::uint16_t taken = first->port();
  // The recorded port is busy (the first manager's server holds it): another is chosen.
  put_file(state_file(), R"({"versions": {"a": "1"}, "httpPort": )" + std::to_string(taken) + "}");
  auto second = create({publisher_.init_url()});
  ASSERT_TRUE(second);
  EXPECT_NE(second->port(), taken);

  // A port outside 0-65535 makes the whole file invalid: nothing is recorded.
  put_file(state_file(), R"({"versions": {"a": "1"}, "httpPort": 70000})");
  publisher_.set_document("{}");
  auto third = create({publisher_.init_url()});
  ASSERT_TRUE(third);
  publisher_.hold_from(2);
  ASSERT_TRUE(third->initialize(tasks_.spawner()).has_value());
  EXPECT_THAT(log_.messages(kTarget), Contains("Mounting versions: {}"));
  EXPECT_THAT(log_.messages(kTarget),
              ::testing::Not(Contains(::testing::StartsWith("Failed to mount versions:"))));
  EXPECT_EQ(file_content(state_file()), state_text({}, third->port()));
  ASSERT_TRUE(finish_periodic_check(2));
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::version_manager
