#include "plugin/window_manager/state_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/runtime/runtime.h"
#include "support/fs.h"
#include "support/log.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace window_manager_plugin::window_manager::state_manager {
namespace {

using namespace std::chrono_literals;
using models::GlobalEvent;
using models::Snapshot;
using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

constexpr std::string_view kTarget = "window_manager_plugin::window_manager::state_manager";

// A layout of `windows` windows with one tab each, told apart by `tag`.
Snapshot make_snapshot(int windows, const std::string& tag) {
  Snapshot s;
  for (int i = 0; i < windows; ++i) {
    models::WindowSnapshot w;
    w.id = tag + "-window-" + std::to_string(i);
    w.layout.active_tab_id = tag + "-tab-" + std::to_string(i);
    w.layout.width = 1280;
    w.layout.height = 720;
    w.layout.x = -20 + i;
    w.layout.y = 100;
    w.layout.visible = true;
    auto url = support::url::Url::parse("http://localhost/vesk-lantor-site/" + tag + "/" +
                                        std::to_string(i));
    w.tabs.push_back({w.layout.active_tab_id, *url});
    s.windows.push_back(std::move(w));
  }
  s.last_saved = 1700000000;
  return s;
}

std::string read_bytes(const std::filesystem::path& p) {
  auto bytes = support::fs::read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

// Counts the provider's calls and the moments they happened; shared with the saver task,
// which may outlive the test's locals.
struct ProviderProbe {
  std::mutex mutex;
  std::vector<Clock::time_point> calls;
  Snapshot snapshot = make_snapshot(1, "probe");

  SnapshotProvider provider(std::shared_ptr<ProviderProbe> self) {
    return [self]() -> support::Result<Snapshot, error::Error> {
      std::lock_guard lock(self->mutex);
      self->calls.push_back(Clock::now());
      return self->snapshot;
    };
  }
  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
};

TEST(StateManagerSaver, ABurstOfEventsLeadsToOneSaveOneQuietPeriodAfterTheLast) {
  constexpr auto kQuiet = 300ms;
  TempDir dir;
  const auto file = dir / "window-state.json";
  auto probe = std::make_shared<ProviderProbe>();
  support::log::Capture capture;
  StateManager manager(file, probe->provider(probe));
  auto [tx, rx] = host::runtime::mpsc::bounded<GlobalEvent>(100);
  // The burst waits in the channel before the saver starts, so no pause of this process can
  // split it: the saver takes all ten at once, whatever the machine's speed.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tx.send(GlobalEvent{GlobalEvent::WindowMoved{"w1"}}).has_value());
  }
  const auto burst_sent = Clock::now();
  host::runtime::TaskSet tasks;  // declared last: the saver ends first
  manager.listen(tasks.spawner(), std::move(rx), kQuiet);
  ASSERT_TRUE(wait_for([&] { return probe->call_count() >= 1; }));
  EXPECT_GE(probe->calls[0] - burst_sent, kQuiet);

  // One more event after the save: one more save, one quiet period after it.
  const auto last_sent = Clock::now();
  ASSERT_TRUE(tx.send(GlobalEvent{GlobalEvent::WindowResized{"w1"}}).has_value());
  ASSERT_TRUE(wait_for([&] { return probe->call_count() >= 2; }));
  EXPECT_GE(probe->calls[1] - last_sent, kQuiet);
  // A third save could only come from a spurious wake-up: give it the time to show.
  std::this_thread::sleep_for(3 * kQuiet);
  ASSERT_EQ(probe->call_count(), 2u);

  auto messages = capture.messages(kTarget);
  EXPECT_EQ(count(messages, "Listening for events"), 1u);
  EXPECT_EQ(count(messages, "StateManager received event: WindowMoved { window_id: \"w1\" }"), 10u);
  EXPECT_EQ(count(messages, "StateManager received event: WindowResized { window_id: \"w1\" }"),
            1u);
  EXPECT_EQ(count(messages, "Debounced save triggered"), 2u);
  EXPECT_EQ(count(messages, "State saved to " + quoted(file)), 2u);
  auto saved = manager.load_state();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*saved, probe->snapshot);
}

// Scaled down from events every second for 70 s against a 5 s quiet period and a 30 s
// maximum delay: events come far more often than the quiet period, for over two maximum
// delays, then stop.
TEST(StateManagerSaver, EventsThatNeverPauseAreStillSavedAtTheMaximumDelay) {
  constexpr auto kEvery = 20ms;
  constexpr auto kQuiet = 1s;
  constexpr auto kMaxDelay = 2s;
  constexpr auto kStream = 4500ms;
  TempDir dir;
  const auto file = dir / "window-state.json";
  auto probe = std::make_shared<ProviderProbe>();
  support::log::Capture capture;
  StateManager manager(file, probe->provider(probe));
  auto [tx, rx] = host::runtime::mpsc::bounded<GlobalEvent>(100);
  host::runtime::TaskSet tasks;  // declared last: the saver ends first
  manager.listen(tasks.spawner(), std::move(rx), kQuiet, kMaxDelay);

  const auto first_sent = Clock::now();
  Clock::time_point last_sent;
  int sent = 0;
  while (Clock::now() - first_sent < kStream) {
    // Taken before the send: the saver may take the event in before the send returns.
    last_sent = Clock::now();
    ASSERT_TRUE(tx.send(GlobalEvent{GlobalEvent::ActiveTabChanged{"w1", "t1"}}).has_value());
    ++sent;
    std::this_thread::sleep_for(kEvery);
  }
  // On disk before the events stopped, not only a quiet period after the last one.
  EXPECT_GE(probe->call_count(), 1u);
  EXPECT_TRUE(std::filesystem::exists(file));

  // Once they stop, a save brings the last of them to disk: the saver takes every event in,
  // and its last line is a save, the quiet period's (or the maximum delay's, when that came
  // first).
  const std::string received =
      "StateManager received event: ActiveTabChanged { window_id: \"w1\", active_tab_id: "
      "\"t1\" }";
  const std::string overdue = "Save triggered: layout changes kept coming for 2000 ms";
  const std::string debounced = "Debounced save triggered";
  const std::string saved = "State saved to " + quoted(file);
  ASSERT_TRUE(wait_for([&] {
    auto messages = capture.messages(kTarget);
    return count(messages, received) == static_cast<std::size_t>(sent) &&
           messages.back() == saved && count(messages, saved) == probe->call_count();
  }));
  std::vector<Clock::time_point> calls;
  {
    std::lock_guard lock(probe->mutex);
    calls = probe->calls;
  }
  ASSERT_GE(calls.size(), 2u);
  // Each save says why it came, in the order of the saves.
  std::vector<bool> kept_coming;
  for (const auto& line : capture.messages(kTarget)) {
    if (line == overdue) kept_coming.push_back(true);
    if (line == debounced) kept_coming.push_back(false);
  }
  ASSERT_EQ(kept_coming.size(), calls.size());
  EXPECT_TRUE(kept_coming.front());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // A save waits for a first event after the one before.
    const auto since = calls[i] - (i == 0 ? first_sent : calls[i - 1]);
    if (kept_coming[i]) {
      EXPECT_GE(since, kMaxDelay) << "save " << i;
    } else if (i + 1 == calls.size()) {
      EXPECT_GE(calls[i] - last_sent, kQuiet);
    } else {
      EXPECT_GE(since, kQuiet) << "save " << i;  // only when this process stalled
    }
  }
}

TEST(StateManagerSaver, AFailedSaveIsLoggedOnceAndOnlyTheNextEventSavesAgain) {
  constexpr auto kQuiet = 200ms;
  TempDir dir;
  const auto config_dir = dir / "home" / "config";
  const auto file = config_dir / "window-state.json";
  std::ofstream(dir / "home") << "a file where the folder belongs";
  auto probe = std::make_shared<ProviderProbe>();
  support::log::Capture capture;
  StateManager manager(file, probe->provider(probe));
  auto [tx, rx] = host::runtime::mpsc::bounded<GlobalEvent>(100);
  host::runtime::TaskSet tasks;  // declared last: the saver ends first
  manager.listen(tasks.spawner(), std::move(rx), kQuiet);

  const std::string failed = "Failed to save state (debounced): File exists (os error 17)";
  ASSERT_TRUE(tx.send(GlobalEvent{GlobalEvent::WindowAdded{"w1"}}).has_value());
  ASSERT_TRUE(wait_for([&] { return count(capture.messages(kTarget), failed) == 1; }));
  std::this_thread::sleep_for(4 * kQuiet);
  EXPECT_EQ(count(capture.messages(kTarget), failed), 1u);
  EXPECT_EQ(probe->call_count(), 1u);

  // The config folder and its parents are missing now: the next save makes them.
  std::filesystem::remove(dir / "home");
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(tx.send(GlobalEvent{GlobalEvent::WindowResized{"w1"}}).has_value());
  ASSERT_TRUE(wait_for(
      [&] { return count(capture.messages(kTarget), "State saved to " + quoted(file)) == 1; }));
  ::umask(old_mask);
  EXPECT_EQ(probe->call_count(), 2u);
  struct stat st {};
  ASSERT_EQ(::stat(config_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto saved = manager.load_state();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
}

TEST(StateManagerSave, RacingSavesNeverOverlapAndTheLaterSnapshotWins) {
  TempDir dir;
  const auto file = dir / "window-state.json";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> sequence = 0;
    int taken[2] = {-1, -1};
    const Snapshot snapshots[2] = {make_snapshot(300, "a"), make_snapshot(120, "b")};
    std::latch start(2);
    auto save = [&](int who) {
      start.arrive_and_wait();
      auto result = save_state(file, [&, who]() -> support::Result<Snapshot, error::Error> {
        taken[who] = sequence.fetch_add(1);
        return snapshots[who];
      });
      EXPECT_TRUE(result.has_value()) << result.error().text();
    };
    std::thread a(save, 0), b(save, 1);
    a.join();
    b.join();
    auto loaded = StateManager(file, nullptr).load_state();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ(*loaded, snapshots[taken[0] > taken[1] ? 0 : 1]);
  }
  // Only the state file is left behind: no temporary files.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::ElementsAre("window-state.json"));
}

TEST(StateManagerSave, ProviderAndWriteFailuresAreReturnedAndLeaveTheFile) {
  TempDir dir;
  const auto file = dir / "window-state.json";
  std::ofstream(file) << "previous";
  auto refused = save_state(file, []() -> support::Result<Snapshot, error::Error> {
    return support::err(error::Error::window_error("Failed to lock windows"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Window error: Failed to lock windows");
  EXPECT_EQ(read_bytes(file), "previous");

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // a directory where the file belongs
  auto snapshot = make_snapshot(1, "x");
  auto blocked =
      save_state(file, [&]() -> support::Result<Snapshot, error::Error> { return snapshot; });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), error::Error::Kind::Io);
  EXPECT_EQ(blocked.error().text(), "Is a directory (os error 21)");
}

TEST(StateManagerLoad, ReadsASavedLayoutAndReportsEachKindOfBadFile) {
  TempDir dir;
  const auto file = dir / "window-state.json";
  const std::string path = file.string();
  {
    support::log::Capture capture;
    auto missing = StateManager(file, nullptr).load_state();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), error::Error::Kind::StateFileNotFound);
    EXPECT_EQ(missing.error().text(), "State file not found: " + path);
    EXPECT_THAT(capture.messages(kTarget),
                ::testing::ElementsAre("Loading state for all windows from " + quoted(file)));
  }
  struct Case {
    const char* name;
    std::string content;
    error::Error::Kind kind;
    std::string text;
  } cases[] = {
      {"empty object", "{}", error::Error::Kind::StateFileCorrupted,
       "State file corrupted: " + path + ": missing field `windows` at line 1 column 2"},
      {"cut short", "{\n  \"windows\": [\n    {\n      \"id\": \"w",
       error::Error::Kind::StateFileCorrupted,
       "State file corrupted: " + path + ": EOF while parsing a string at line 4 column 14"},
      {"not UTF-8", "{\"windows\": [], \"recent_closed\": [], \"last_saved\": 0, \"x\": \"\xff\"}",
       error::Error::Kind::StateFileNotFound,
       "State file not found: " + path + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    auto loaded = StateManager(file, nullptr).load_state();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), c.kind);
    EXPECT_EQ(loaded.error().text(), c.text);
  }

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  auto directory = StateManager(file, nullptr).load_state();
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().text(),
            "State file not found: " + path + ": Is a directory (os error 21)");
  std::filesystem::remove(file);

  // Files nobody should find there: read neither blocks nor grows without end.
  auto saved = make_snapshot(1, "x");
  const auto saved_text = models::write_snapshot(saved);
  ASSERT_TRUE(saved_text.has_value());
  struct Planted {
    const char* name;
    std::function<void()> plant;
    std::string text;
  } planted[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"symlink to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       "not a regular file"},
      {"over the size bound",
       [&] {
         std::ofstream(file, std::ios::binary)
             << *saved_text << std::string(support::fs::kMaxStateFileSize, ' ');
       },
       "file is larger than 16777216 bytes"},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    p.plant();
    auto loaded = StateManager(file, nullptr).load_state();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().kind(), error::Error::Kind::StateFileNotFound);
    EXPECT_EQ(loaded.error().text(), "State file not found: " + path + ": " + p.text);
    std::filesystem::remove(file);
  }

  auto snapshot = make_snapshot(2, "ok");
  StateManager manager(file, [&]() -> support::Result<Snapshot, error::Error> { return snapshot; });
  ASSERT_TRUE(manager.save_state_immediately().has_value());
  support::log::Capture capture;
  auto loaded = manager.load_state();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, snapshot);
  EXPECT_THAT(capture.messages(kTarget),
              ::testing::ElementsAre("Loading state for all windows from " + quoted(file),
                                     "State loaded successfully"));
}

TEST(StateManagerLoad, TemporariesOfInterruptedSavesGoWhenTheManagerIsMade) {
  TempDir dir;
  const auto file = dir / "window-state.json";
  const auto leftover = dir / ".window-state.json.0f1e2d3c4b5a6978.tmp";
  std::ofstream(leftover) << "{\"windows\": [";
  std::ofstream(dir / "keep.tmp") << "x";
  StateManager manager(file, nullptr);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.tmp"));
}

// ---- Crash safety ----------------------------------------------------------------------
//
// The child below is this test executable run again with a filter that selects only it
// (it is disabled in ordinary runs): it saves two layouts of different sizes in turn, as
// fast as it can, and reports on descriptor 3 once the first save is on disk.

constexpr char kChildFileVar[] = "VZ_SAVER_CHILD_FILE";

TEST(StateManagerCrashChild, DISABLED_SavesInALoopUntilKilled) {
  const char* file = std::getenv(kChildFileVar);
  if (file == nullptr) GTEST_SKIP() << "run only as the crash test's child";
  const Snapshot layouts[2] = {make_snapshot(1, "small"), make_snapshot(200, "large")};
  for (std::uint64_t i = 0;; ++i) {
    const Snapshot& layout = layouts[i % 2];
    auto saved =
        save_state(file, [&]() -> support::Result<Snapshot, error::Error> { return layout; });
    if (!saved) ::_exit(2);
    if (i == 0) {
      char ready = 'r';
      if (::write(3, &ready, 1) != 1) ::_exit(3);
      ::close(3);
    }
  }
}

TEST(StateManagerCrash, KillingASavingProcessNeverLeavesAnUnreadableFile) {
  TempDir dir;
  const auto file = dir / "window-state.json";
  const Snapshot small = make_snapshot(1, "small");
  const Snapshot large = make_snapshot(200, "large");

  // Everything the child needs is prepared before fork: after it only async-signal-safe
  // calls are made.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StateManagerCrashChild.DISABLED_SavesInALoopUntilKilled";
  std::string also = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv = {exe.data(), filter.data(), also.data(), nullptr};
  std::string file_var = std::string(kChildFileVar) + "=" + file.string();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(file_var.data());
  envp.push_back(nullptr);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 10000);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Output first: /dev/null may itself be descriptor 3. dup2 clears close-on-exec on
      // the new descriptor, except when it is the old one already.
      if (::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) ::_exit(4);
      if (fds[1] == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(fds[1], 3) < 0) ::_exit(4);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(5);
    }
    ::close(fds[1]);
    pollfd ready{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "the child never reported its first save";
    char byte;
    ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with status " << status;

    auto loaded = StateManager(file, nullptr).load_state();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    ASSERT_TRUE(*loaded == small || *loaded == large);
  }
  ::close(devnull);
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::state_manager
