/*
 * Tests for the window manager's restore, close, lock-failure and save paths. Each test builds a
 * ManagerFixture: a manager over a headless backend, with a state file path that starts out
 * absent. It then drives initialize, injected close and reopen requests, or explicit saves. The
 * checks look at three things: the backend's native windows, the log lines captured under the
 * manager and state-manager targets, and the snapshot written to the state file. State-manager
 * lines appear only after events are handled off the test thread, so checks on them poll with
 * wait_for instead of reading once.
 */
#include "plugin/window_manager/window_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fs.h"
#include "support/log.h"
#include "testing/window_manager/test_support.h"

namespace window_manager_plugin::window_manager {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// Log targets that support::log::Capture filters on: the first for the manager's own lines, the
// second for the state manager that receives window events and runs the debounced save.
constexpr std::string_view kTarget = "window_manager_plugin::window_manager::window_manager";
constexpr std::string_view kStateTarget = "window_manager_plugin::window_manager::state_manager";

// A failed read yields the marker text instead of an error. A byte comparison then fails visibly,
// and saved_window_ids sees an unparsable snapshot and returns an empty set.
std::string read_bytes(const std::filesystem::path& p) {
  auto bytes = support::fs::read_file(p);
  return bytes ? *bytes : std::string("<unreadable>");
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before the manager reads it; trunc replaces any earlier content.
void write_bytes(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Checks pred first and then every 5 ms. It returns true as soon as pred holds, or false once the
// deadline has passed. With the default 10 s that is roughly 2000 polls before giving up.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A window "id" with one tab "<id>-tab" at `page`.
models::WindowConfig config_for(const std::string& id,
                                const std::string& page = "http://localhost/site/") {
  models::WindowConfig config = models::WindowConfig::create(url(page));
  config.id = id;
  config.first_tab.id = id + "-tab";
  // Points the layout's active tab at the renamed first tab, so the window opens with that tab
  // shown; "solo" gives the tab "solo-tab".
  config.layout.active_tab_id = config.first_tab.id;
  return config;
}

// Destroyed windows stay in the backend's list with a flag set, so they are filtered out; the
// remaining order is the backend's, which the restore test compares with file order.
std::vector<std::string> live_window_labels(host::headless::HeadlessBackend& backend) {
  std::vector<std::string> labels;
  for (const auto& w : backend.windows()) {
    if (!w.destroyed) labels.push_back(w.label);
  }
  return labels;
}

// Returns an empty set when the file is missing or cannot be parsed as a snapshot, so an expected
// non-empty set fails the comparison.
std::set<std::string> saved_window_ids(const std::filesystem::path& file) {
  auto snapshot = models::read_snapshot(read_bytes(file));
  std::set<std::string> ids;
  if (snapshot) {
    for (const auto& w : snapshot->windows) ids.insert(w.id);
  }
  return ids;
}

// The middle window has no tabs, so its conversion to a config fails. The first window has a
// negative x and a second tab active, so the restore test can check that layout fields come back
// exactly.
constexpr char kThreeWindows[] = R"({
  "windows": [
    {"id": "w-a", "active_tab_id": "a2", "width": 900, "height": 600, "x": -20, "y": 30,
     "maximized": false, "visible": true, "fullscreen": false,
     "tabs": [{"id": "a1", "url": "http://localhost/site/one"}, {"id": "a2", "url": "http://localhost/site/two"}]},
    {"id": "w-empty", "active_tab_id": "", "width": 800, "height": 600, "x": 0, "y": 0,
     "maximized": false, "visible": true, "fullscreen": false, "tabs": []},
    {"id": "w-c", "active_tab_id": "c1", "width": 1280, "height": 720, "x": 100, "y": 100,
     "maximized": false, "visible": true, "fullscreen": false,
     "tabs": [{"id": "c1", "url": "http://localhost/site/three"}]}
  ],
  "recent_closed": [],
  "last_saved": 1700000000
})";

TEST(WindowManagerInitialize, RestoresSavedWindowsInFileOrderAndSkipsOneWithoutTabs) {
  ManagerFixture f;
  write_bytes(f.state_file, kThreeWindows);
  support::log::Capture capture;
  f.manager->initialize();

  // Windows are built in the order the file lists them; w-empty produces no native window and no
  // map entry.
  EXPECT_THAT(live_window_labels(f.backend()), ElementsAre("w-a", "w-c"));
  EXPECT_EQ(TestAccess::window_count(*f.manager), 2u);
  auto messages = capture.messages(kTarget);
  // The final count is 2 here because the window that failed conversion is not counted; compare
  // the label-collision test, where a window that fails to build is still counted.
  EXPECT_THAT(
      messages,
      ElementsAre(
          "Restoring window w-a from state", "Created window: w-a",
          "Restoring window w-empty from state",
          "Failed to convert window snapshot to config: Window snapshot must have at least one tab",
          "Restoring window w-c from state", "Created window: w-c", "Loaded state for 2 windows"));
  auto restored = f.manager->get_window("w-a");
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  auto state = (*restored)->get_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->layout.active_tab_id, "a2");
  EXPECT_EQ(state->layout.x, -20);
  ASSERT_EQ(state->tabs.size(), 2u);
  EXPECT_EQ(state->tabs[1].url.href(), "http://localhost/site/two");

  // The save writes what the map holds now; the window without tabs is gone from the file.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(f.manager->save_state_immediately().has_value());
  auto saved = models::read_snapshot(read_bytes(f.state_file));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{"w-a", "w-c"}));
  EXPECT_TRUE(saved->recent_closed.empty());
  // last_saved is in whole seconds since the epoch; the upper bound allows up to 60 s between
  // taking the reference time and the save.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(saved->last_saved, static_cast<std::uint64_t>(seconds));
  EXPECT_LE(saved->last_saved, static_cast<std::uint64_t>(seconds) + 60);
  EXPECT_THAT(capture.messages(kTarget), ::testing::Contains("Getting state for all windows"));
}

TEST(WindowManagerInitialize, AMissingOrBadLayoutGivesTheDefaultWindowAndStaysUntilTheNextSave) {
  struct Case {
    const char* name;
    const char* content;     // nullptr: no file; "<dir>": a directory of that name
    std::string first_line;  // {path} stands for the state file's path
  } cases[] = {
      {"missing", nullptr, "Failed to load state: State file not found: {path}"},
      {"no windows", R"({"windows": [], "recent_closed": [], "last_saved": 0})",
       "Loaded state for 0 windows"},
      {"empty object", "{}",
       "Failed to load state: State file corrupted: {path}: missing field `windows` at line 1 "
       "column 2"},
      {"cut short", R"({"windows": [{"id": "w", "active_tab_id": "t", "wid)",
       "Failed to load state: State file corrupted: {path}: EOF while parsing a string at line 1 "
       "column 51"},
      {"not UTF-8", "{\"windows\": [\xc3\x28]}",
       "Failed to load state: State file not found: {path}: stream did not contain valid UTF-8"},
      {"directory", "<dir>",
       "Failed to load state: State file not found: {path}: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerFixture f;
    const std::string path = f.state_file.string();
    std::string first_line = c.first_line;
    // Substitutes the fixture's real path for the placeholder; 6 is the length of "{path}".
    if (auto at = first_line.find("{path}"); at != std::string::npos)
      first_line.replace(at, 6, path);
    // "<dir>" puts a directory where the state file should be, so both loading and saving hit a
    // directory.
    const bool is_dir = c.content != nullptr && std::string(c.content) == "<dir>";
    if (is_dir) {
      std::filesystem::create_directory(f.state_file);
    } else if (c.content != nullptr) {
      write_bytes(f.state_file, c.content);
    }

    support::log::Capture capture;
    f.manager->initialize();
    auto messages = capture.messages(kTarget);
    // Whatever the load outcome, including a valid file with zero windows, the second line
    // announces the default window.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], first_line);
    EXPECT_EQ(messages[1], "No windows found, creating default window");
    auto labels = live_window_labels(f.backend());
    ASSERT_EQ(labels.size(), 1u);
    auto window = f.manager->get_window(labels[0]);
    ASSERT_TRUE(window.has_value());
    auto state = (*window)->get_state();
    ASSERT_TRUE(state.has_value());
    ASSERT_EQ(state->tabs.size(), 1u);
    // The default window has exactly one tab at this URL.
    EXPECT_EQ(state->tabs[0].url.href(), "http://localhost/vesk-lantor-site/");

    // Until the next save the file is as it was.
    if (c.content == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(f.state_file));
    } else if (!is_dir) {
      EXPECT_EQ(read_bytes(f.state_file), c.content);
    }
    auto saved = f.manager->save_state_immediately();
    // Saving onto a directory fails with the OS error text and leaves the directory in place.
    if (is_dir) {
      ASSERT_FALSE(saved.has_value());
      EXPECT_EQ(saved.error().text(), "Is a directory (os error 21)");
    } else {
      ASSERT_TRUE(saved.has_value()) << saved.error().text();
      // In every other case the save overwrites the old bytes with just the default window.
      EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{labels[0]}));
    }
  }
}

TEST(WindowManagerInitialize, FirstStartSavesTheDefaultWindowOneQuietPeriodAfterItsEvents) {
  ManagerFixture f(0, 300ms);
  support::log::Capture capture;
  f.manager->initialize();
  const std::string saved_line = "State saved to \"" + f.state_file.string() + "\"";
  // No explicit save is made: the file is written only by the state manager's debounced save after
  // the default window's WindowAdded event. The test waits for that line.
  ASSERT_TRUE(wait_for([&] {
    auto lines = capture.messages(kStateTarget);
    return std::find(lines.begin(), lines.end(), saved_line) != lines.end();
  }));
  auto labels = live_window_labels(f.backend());
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{labels[0]}));
  auto state_lines = capture.messages(kStateTarget);
  // A superset check, since other state-manager lines may come between these three.
  EXPECT_THAT(state_lines,
              IsSupersetOf(std::vector<std::string>{
                  "StateManager received event: WindowAdded { window_id: \"" + labels[0] + "\" }",
                  "Debounced save triggered", saved_line}));
}

TEST(WindowManagerInitialize, RestoredWindowsThatFailToBuildAreCountedAndNoDefaultWindowOpens) {
  ManagerFixture f;
  // A native window already holds the label the saved window wants.
  ASSERT_TRUE(f.app().create_window({.label = "w-c"}).has_value());
  write_bytes(f.state_file,
              R"({"windows": [{"id": "w-c", "active_tab_id": "c1", "width": 1280, "height": 720,
    "x": 0, "y": 0, "maximized": false, "visible": true, "fullscreen": false,
    "tabs": [{"id": "c1", "url": "http://localhost/site/"}]}], "recent_closed": [], "last_saved": 0})");
  support::log::Capture capture;
  f.manager->initialize();
  // The failed window is still counted in "Loaded state for 1 windows". Because a window was
  // attempted, no default window is created.
  EXPECT_THAT(capture.messages(kTarget),
              ElementsAre("Restoring window w-c from state",
                          "Failed to create window: a window with label `w-c` already exists",
                          "Loaded state for 1 windows"));
  EXPECT_EQ(TestAccess::window_count(*f.manager), 0u);
  // The only native window is the one the test made; the manager's map is empty.
  EXPECT_EQ(f.backend().windows().size(), 1u);
  // Nothing was announced to the layout saver: the first event it gets is a later window's.
  f.manager->create_window(config_for("marker"));
  // Keeps only the state manager's received-event lines, so the check sees exactly which windows
  // were announced.
  auto received = [&] {
    std::vector<std::string> lines;
    for (auto& line : capture.messages(kStateTarget)) {
      if (line.starts_with("StateManager received event: ")) lines.push_back(line);
    }
    return lines;
  };
  ASSERT_TRUE(wait_for([&] { return !received().empty(); }));
  // The marker's WindowAdded is the first and only event, so the failed restore announced nothing.
  EXPECT_THAT(received(),
              ElementsAre("StateManager received event: WindowAdded { window_id: \"marker\" }"));
}

TEST(WindowManagerClose, TheOnlyWindowIsHiddenAndReopenShowsIt) {
  ManagerFixture f;
  f.manager->create_window(config_for("solo"));
  support::log::Capture capture;
  // With one window left, a close request hides it ("len 1" is the window count) instead of
  // destroying it.
  f.backend().inject_close_requested("solo");
  ASSERT_TRUE(f.backend().sync());
  EXPECT_THAT(capture.messages(kTarget),
              ElementsAre("Closing window solo len 1", "Keeping last window: solo"));
  EXPECT_FALSE(f.backend().window("solo")->visible);
  EXPECT_FALSE(f.backend().window("solo")->destroyed);
  ASSERT_TRUE(f.manager->get_window("solo").has_value());
  ASSERT_TRUE(f.manager->save_state_immediately().has_value());
  // The hidden window is still saved.
  EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{"solo"}));

  f.backend().inject_reopen();
  ASSERT_TRUE(f.backend().sync());
  EXPECT_TRUE(f.backend().window("solo")->visible);
}

TEST(WindowManagerClose, OfTwoWindowsTheClosedOneIsRemovedAndTheOtherThenHidden) {
  ManagerFixture f;
  f.manager->create_window(config_for("one"));
  f.manager->create_window(config_for("two"));
  support::log::Capture capture;
  f.backend().inject_close_requested("one");
  // The destroy is posted by the window's teardown and runs later, so the test polls instead of
  // syncing once.
  ASSERT_TRUE(
      wait_for([&] { return f.backend().window("one")->destroyed; }));  // posted by the teardown
  // The window's tab web view is closed along with it.
  EXPECT_TRUE(f.backend().webview("one-tab")->closed);
  auto gone = f.manager->get_window("one");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "Window not found: one");

  // Closing "one" removed it from the map, so "two" is now the last window and is only hidden.
  f.backend().inject_close_requested("two");
  ASSERT_TRUE(f.backend().sync());
  EXPECT_THAT(capture.messages(kTarget), IsSupersetOf(std::vector<std::string>{
                                             "Closing window one len 2", "Closing window two len 1",
                                             "Keeping last window: two"}));
  EXPECT_FALSE(f.backend().window("two")->visible);
  EXPECT_FALSE(f.backend().window("two")->destroyed);
  ASSERT_TRUE(f.manager->save_state_immediately().has_value());
  EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{"two"}));
}

TEST(WindowManagerLock, AnUnusableWindowMapFailsLookupsAndSavesAndLeavesWindowsAlone) {
  ManagerFixture f;
  f.manager->create_window(config_for("first"));
  // After this, every attempt to lock the manager's window map fails.
  f.make_window_map_unusable();
  support::log::Capture capture;

  auto lookup = f.manager->get_window("first");
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().kind(), error::Error::Kind::WindowError);
  // Lookups report a WindowError with this text instead of a missing window.
  EXPECT_EQ(lookup.error().text(), "Window error: Failed to lock windows");

  f.backend().inject_close_requested("first");  // the close callback does nothing
  f.backend().inject_reopen();
  ASSERT_TRUE(f.backend().sync());
  // Neither the close request nor the reopen changed the window: it is still visible and not
  // destroyed.
  EXPECT_TRUE(f.backend().window("first")->visible);
  EXPECT_FALSE(f.backend().window("first")->destroyed);

  // Built, not registered, announced all the same, then torn down.
  f.manager->create_window(config_for("second"));
  ASSERT_TRUE(wait_for([&] { return f.backend().window("second")->destroyed; }));
  // Polls until exactly one WindowAdded for "second" has been received, even though the window was
  // never registered.
  ASSERT_TRUE(wait_for([&] {
    auto lines = capture.messages(kStateTarget);
    return std::count(lines.begin(), lines.end(),
                      "StateManager received event: WindowAdded { window_id: \"second\" }") == 1;
  }));

  // The save fails while gathering window states, before any file is written, so the file is never
  // created.
  auto saved = f.manager->save_state_immediately();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "Window error: Failed to lock windows");
  EXPECT_FALSE(std::filesystem::exists(f.state_file));
  // Only the gathering step logs; there is no per-window line and no save line.
  EXPECT_THAT(capture.messages(kTarget), ElementsAre("Getting state for all windows"));
}

TEST(WindowManagerSave, AWindowWhoseStateCannotBeTakenIsLeftOutOfTheFile) {
  ManagerFixture f;
  f.manager->create_window(config_for("kept"));
  f.manager->create_window(config_for("broken"));
  // Makes the "broken" window's state lock fail, so its snapshot cannot be taken.
  window::TestAccess::make_state_unusable(**f.manager->get_window("broken"));
  support::log::Capture capture;
  // The save still succeeds. It leaves out the window whose state cannot be read and logs one line
  // for it.
  ASSERT_TRUE(f.manager->save_state_immediately().has_value());
  EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{"kept"}));
  EXPECT_THAT(
      capture.messages(kTarget),
      ElementsAre("Getting state for all windows",
                  "Failed to save state for window broken: State error: Failed to lock state"));
}

TEST(WindowManagerExitSave, KeepsThePreviousLayoutWhileNoWindowWasEverRegistered) {
  ManagerFixture f;
  write_bytes(f.state_file, kThreeWindows);
  f.backend().inject_reopen();  // with no window: nothing happens
  ASSERT_TRUE(f.backend().sync());
  // initialize was never called and no window exists yet, so the save leaves the earlier file byte
  // for byte.
  ASSERT_TRUE(f.manager->save_state_immediately().has_value());
  EXPECT_EQ(read_bytes(f.state_file), kThreeWindows);

  f.manager->create_window(config_for("later"));
  // Once a window is registered, the save replaces the whole layout with the live windows; the
  // three saved windows were never loaded, so they are dropped.
  ASSERT_TRUE(f.manager->save_state_immediately().has_value());
  EXPECT_EQ(saved_window_ids(f.state_file), (std::set<std::string>{"later"}));
}

}  // namespace
}  // namespace window_manager_plugin::window_manager
