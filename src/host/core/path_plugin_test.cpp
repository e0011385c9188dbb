/*
 * Checks the path text functions against a table of inputs, then drives the "path" plugin through
 * a HostRunner, where each case sends one command with JSON args and expects either a value or the
 * exact error text. Before the plugin cases, the test writes a user-dirs file into a temporary
 * home and sets HOME and the XDG variables, so base directories resolve under that home. The case
 * table depends on that environment. Last, resolve with a relative part is checked against the
 * process working directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "host/builder.h"
#include "host/core/paths.h"
#include "testing/host/host_runner.h"
#include "testing/temp_dir.h"

namespace host::core {
namespace {

TEST(Paths, TextOperations) {
  // Each field holds the expected answer for path. For example, "a/../../b" normalizes to "../b":
  // the first ".." removes "a", and the second has nothing to remove in a relative path, so it is
  // kept. dirname works on the raw text, so "/a/./b/../c/" keeps its dots in "/a/./b/..".
  struct Case {
    const char* path;
    const char* normalized;
    const char* dirname;
    const char* basename;
    const char* extname;
    bool absolute;
  } cases[] = {
      {"", ".", ".", "", "", false},
      {"/", "/", "/", "", "", true},
      {"//a//b", "/a/b", "//a", "b", "", true},
      {"/a/./b/../c/", "/a/c/", "/a/./b/..", "c", "", true},
      {"/../x", "/x", "/..", "x", "", true},
      {"a/../../b", "../b", "a/../..", "b", "", false},
      {"./", ".", ".", ".", "", false},
      {"dir/file.tar.gz", "dir/file.tar.gz", "dir", "file.tar.gz", ".gz", false},
      {"/home/u/.bashrc", "/home/u/.bashrc", "/home/u", ".bashrc", "", true},
      {"name.", "name.", ".", "name.", ".", false},
      {"a/..", ".", "a", "..", "", false},
  };
  // Every case runs all five functions. The trace names the failing input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(paths::normalize(c.path), c.normalized);
    EXPECT_EQ(paths::dirname(c.path), c.dirname);
    EXPECT_EQ(paths::basename(c.path), c.basename);
    EXPECT_EQ(paths::extname(c.path), c.extname);
    EXPECT_EQ(paths::is_absolute(c.path), c.absolute);
  }
  // The extension is removed only when the name is longer than it.
  EXPECT_EQ(paths::basename("/a/b.txt", ".txt"), "b");
  EXPECT_EQ(paths::basename("/a/.txt", ".txt"), ".txt");  // nothing would be left
  // Empty parts are skipped and the rest joined, so this is "a/b/../c", which normalizes to "a/c".
  EXPECT_EQ(paths::join({"a", "", "b/", "../c"}), "a/c");
  // An absolute part does not restart join: the text is "/a//b", and normalize folds the double
  // slash.
  EXPECT_EQ(paths::join({"/a", "/b"}), "/a/b");
  // With no parts, join normalizes the empty string, which gives ".".
  EXPECT_EQ(paths::join({}), ".");
  // Neither part is absolute, so cwd is prepended. The trailing slash that normalize keeps is then
  // stripped.
  EXPECT_EQ(paths::resolve({"a", "b/"}, "/w"), "/w/a/b");
  // Reading from the right: "z", the empty part skipped, "../y/z", then "/x/../y/z", which is
  // absolute and stops the walk. cwd is not used, and the result normalizes to "/y/z".
  EXPECT_EQ(paths::resolve({"/x", "../y", "", "z"}, "/w"), "/y/z");
  // With no parts, the result is cwd itself.
  EXPECT_EQ(paths::resolve({}, "/w"), "/w");
}

// App directories end in the identifier given to the test context. Per the cases, a relative
// XDG_DATA_HOME is ignored, and unset cache and state variables fall back to folders under the
// home.
TEST(PathPlugin, AnswersPagesWithTextsAndBaseDirectories) {
  testing_support::TempDir home("vz-path-home");
  std::filesystem::create_directories(home.path() / "cfg");
  // "$HOME" in the file expands to the temporary home, and the absolute music path is used
  // unchanged. Directories the file does not list behave differently: desktop falls back to the
  // home's Desktop folder, and video fails as not set.
  std::ofstream(home.path() / "cfg" / "user-dirs.dirs")
      << "# written by the "
         "desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_MUSIC_DIR=\"/srv/music\"\n";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_STATE_HOME");
  const std::string h = home.path().string();
  testing_host::HostRunner runner(Builder(), testing_host::test_context("com.example.paths"));

  // When error is set, the call must fail with exactly that text. For "path", an absolute value is
  // refused, and so is any value that leaves the base after normalizing. "db/../.." is refused,
  // while "db/../x/./y" is accepted and normalized.
  struct Case {
    const char* command;
    nlohmann::json args;
    nlohmann::json value;  // null with an error
    const char* error;
  } cases[] = {
      {"resolve_directory", {{"directory", "appConfig"}}, h + "/cfg/com.example.paths", nullptr},
      {"resolve_directory",
       {{"directory", "appData"}, {"path", "db/x.sqlite"}},
       h + "/.local/share/com.example.paths/db/x.sqlite",
       nullptr},
      {"resolve_directory", {{"directory", "appCache"}}, h + "/.cache/com.example.paths", nullptr},
      {"resolve_directory",
       {{"directory", "appLog"}},
       h + "/.local/state/com.example.paths/logs",
       nullptr},
      {"resolve_directory", {{"directory", "home"}}, h, nullptr},
      {"resolve_directory", {{"directory", "download"}}, h + "/Fetched", nullptr},
      {"resolve_directory", {{"directory", "audio"}}, "/srv/music", nullptr},
      {"resolve_directory", {{"directory", "desktop"}}, h + "/Desktop", nullptr},
      {"resolve_directory", {{"directory", "video"}}, nullptr, "the video directory is not set"},
      {"resolve_directory", {{"directory", "System"}}, nullptr, "unknown base directory `System`"},
      {"resolve_directory",
       {{"directory", "appData"}, {"path", "/etc/passwd"}},
       nullptr,
       "invalid args `path` for command `resolve_directory`: must be relative to the base "
       "directory"},
      {"resolve_directory",
       {{"directory", "appData"}, {"path", "../../../etc/passwd"}},
       nullptr,
       "invalid args `path` for command `resolve_directory`: must stay inside the base "
       "directory"},
      {"resolve_directory",
       {{"directory", "appData"}, {"path", "db/../.."}},
       nullptr,
       "invalid args `path` for command `resolve_directory`: must stay inside the base "
       "directory"},
      {"resolve_directory",
       {{"directory", "appData"}, {"path", "db/../x/./y"}},
       h + "/.local/share/com.example.paths/x/y",
       nullptr},
      {"resolve_directory", nlohmann::json::object(), nullptr,
       "invalid args `directory` for command `resolve_directory`: command resolve_directory "
       "missing required key directory"},
      {"join", {{"paths", {"/a", "b", "../c"}}}, "/a/c", nullptr},
      {"join",
       {{"paths", "a/b"}},
       nullptr,
       "invalid args `paths` for command `join`: invalid type: string \"a/b\", expected a "
       "sequence"},
      {"resolve", {{"paths", {"/r", "s"}}}, "/r/s", nullptr},
      {"normalize", {{"path", "a//./b/"}}, "a/b/", nullptr},
      {"dirname", {{"path", "/a/b"}}, "/a", nullptr},
      {"basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}, "b", nullptr},
      {"extname", {{"path", "b.tar.gz"}}, ".gz", nullptr},
      {"is_absolute", {{"path", "a"}}, false, nullptr},
      {"is_absolute",
       {{"path", 7}},
       nullptr,
       "invalid args `path` for command `is_absolute`: invalid type: integer `7`, expected a "
       "string"},
      {"home_dir", nlohmann::json::object(), nullptr, "Command home_dir not found"},
  };
  // Cases share one runner and run in order.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The command travels as "plugin:path|<command>" from web view "v" at the page URL.
    auto r = runner.call("v", "app://localhost/", std::string("plugin:path|") + c.command, c.args);
    if (c.error) {
      // If the call unexpectedly succeeds, the message prints the value it returned.
      ASSERT_FALSE(r.has_value()) << r->dump();
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.value);
    }
  }
  // resolve fills in a relative path from the process working directory, read here at test time.
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(runner.call("v", "app://localhost/", "plugin:path|resolve", {{"paths", {"x"}}}).value(),
            cwd + "/x");
}

}  // namespace
}  // namespace host::core
