/*
 * Tests the update loop: compare_versions is checked directly against each state of the
 * installed-version lock, and the fixture starts a test host whose updater plugin reads a local
 * release server, publishes signed packages to it, and runs single cycles or counted loops.
 * Results are judged by the logged lines, by how many packages were requested, and by the files
 * left on disk. cycle() shares the fixture's LoopState across calls, while loop() starts from a
 * fresh one each time.
 */
#include "plugin/app_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "host/builder.h"
#include "support/log.h"
#include "testing/host/host_runner.h"
#include "testing/minisign_cli.h"
#include "testing/release_server.h"
#include "testing/temp_dir.h"
#include "testing/update_package.h"

namespace window_manager_plugin {
namespace {

namespace fs = std::filesystem;
namespace updater = host::plugins::updater;
using support::semver::Version;
using testing_support::base64;
using testing_support::MinisignKey;
using testing_support::read_whole_file;
using testing_support::ReleaseServer;
using testing_support::TempDir;

constexpr std::string_view kTarget = "window_manager_plugin::app_updater";

Version v(const std::string& text) { return support::semver::parse(text).value(); }

// Only the version is set, the one field compare_versions reads.
updater::ReleaseDocument release(const std::string& version) {
  updater::ReleaseDocument r;
  r.version = v(version);
  return r;
}

TEST(AppUpdaterCompare, ComparesWithTheInstalledReleaseWhenTheLockIsFree) {
  // No release recorded: the running version 0.84.0 decides.
  InstalledVersion empty;
  EXPECT_TRUE(AppUpdater::compare_versions(empty, v("0.84.0"), release("0.85.0")));
  EXPECT_FALSE(AppUpdater::compare_versions(empty, v("0.84.0"), release("0.84.0")));
  EXPECT_FALSE(AppUpdater::compare_versions(empty, v("0.84.0"), release("0.83.9")));
  // Build metadata alone is enough for this comparison to see a newer release.
  EXPECT_TRUE(
      AppUpdater::compare_versions(empty, v("0.84.0"), release("0.84.0+1")));  // build metadata

  // With 0.85.0 recorded, only releases above it count, even though 0.84.0 still runs.
  InstalledVersion installed(std::optional<Version>(v("0.85.0")));
  EXPECT_FALSE(AppUpdater::compare_versions(installed, v("0.84.0"), release("0.85.0")));
  EXPECT_TRUE(AppUpdater::compare_versions(installed, v("0.84.0"), release("0.86.0")));

  // Held by another thread: the running version decides, without waiting.
  {
    // Held here while compare_versions runs on a second thread; the join returning shows it did
    // not wait, and true shows it compared with 0.84.0, not the recorded 0.85.0.
    auto guard = installed.lock();
    ASSERT_TRUE(guard);
    bool answer = false;
    std::thread([&] {
      answer = AppUpdater::compare_versions(installed, v("0.84.0"), release("0.85.0"));
    }).join();
    EXPECT_TRUE(answer);
  }
  // Unusable after a holder failed: the running version decides.
  try {
    // Throwing while the guard is held leaves the mutex unusable, which the next assertion checks.
    auto guard = installed.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(installed.is_unusable());
  EXPECT_TRUE(AppUpdater::compare_versions(installed, v("0.84.0"), release("0.85.0")));
}

class AppUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(key_.ok());
    // Lays out a bundle: an executable whose content is its version, a bundle marker naming it,
    // and a manifest listing its path.
    fs::create_directories(install_dir_ / "bin");
    std::ofstream(install_dir_ / "bin" / "vesk-zarn") << "0.84.0";
    std::ofstream(install_dir_ / "vesk-zarn.bundle") << "vesk-zarn\n";
    std::ofstream(install_dir_ / "vesk-zarn.manifest") << "bin/vesk-zarn\n";
  }

  // Starts the application; the running executable is `executable` (by default the one in
  // install_dir_).
  void start(nlohmann::json endpoints, const std::optional<fs::path>& executable = std::nullopt) {
    nlohmann::json settings = {{"endpoints", std::move(endpoints)},
                               {"pubkey", key_.public_key_base64()},
                               {"dangerousInsecureTransportProtocol", true}};
    auto context =
        testing_host::test_context("com.example.vz.app-updater", {{"updater", settings}});
    // The running version: every logged current version is this, whatever the executable file
    // holds after an install.
    context.package_info.version = "0.84.0";
    host::Builder builder;
    // The updater plugin is given the executable's path; the bundle tests below show it locates
    // the bundle from this path when the app starts.
    builder.plugin(updater::init(executable.value_or(install_dir_ / "bin" / "vesk-zarn")));
    // A second start in one test replaces the runner, ending the previous one, and a new
    // AppUpdater is made for the new app.
    runner_ = std::make_unique<testing_host::HostRunner>(std::move(builder), std::move(context));
    ASSERT_TRUE(runner_->app());
    app_updater_ = std::make_unique<AppUpdater>(*runner_->app());
  }

  // Publishes `version` as the feed's release, its package holding an executable whose
  // content is the version, signed by `signer` (the configured key by default).
  void publish(const std::string& version, const MinisignKey* signer = nullptr) {
    // The package's only file is the executable holding the version text, so installed_executable
    // names the installed release.
    fs::path package = testing_support::make_update_package(
        dir_.path(), {{"bin/vesk-zarn", version}}, "pkg-" + version + ".tar.gz");
    ASSERT_FALSE(package.empty());
    // Both paths are fixed, so each publish replaces the previous release on the same feed.
    server_.set("/pkg.tar.gz", 200, read_whole_file(package));
    server_.set("/latest.json", 200,
                nlohmann::json{{"version", version},
                               {"url", server_.url("/pkg.tar.gz")},
                               {"signature", base64((signer ? *signer : key_).sign(package))}}
                    .dump());
  }

  // Runs one cycle and answers the lines it logged.
  std::vector<std::string> cycle() {
    // The capture keeps every line of the test, so only those after this count are answered.
    std::size_t before = log_.messages(kTarget).size();
    // The fixture's state_ persists between cycle() calls, so a release installed earlier is
    // remembered.
    app_updater_->run_cycle(state_);
    auto lines = log_.messages(kTarget);
    return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
  }

  // Runs the loop for `count` cycles (no pause) and answers the lines it logged.
  std::vector<std::string> loop(std::size_t count) {
    std::size_t before = log_.messages(kTarget).size();
    // A fresh state per loop() call: the not-installable line and the installed record start over.
    LoopState state;
    // Zero pause and no stop token: only the count ends the loop.
    app_updater_->run_cycles(state, std::chrono::milliseconds(0), count);
    auto lines = log_.messages(kTarget);
    return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
  }

  std::size_t downloads() const {
    // Counts package requests over the server's whole life, so the value is cumulative within a
    // test.
    auto requests = server_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const auto& r) { return r.target == "/pkg.tar.gz"; });
  }

  std::string installed_executable() const {
    return read_whole_file(install_dir_ / "bin" / "vesk-zarn");
  }

  TempDir dir_;
  TempDir keys_;
  // Declared after keys_ so that keys_ is built first; likewise install_dir_ comes after dir_.
  MinisignKey key_{keys_.path()};
  ReleaseServer server_;
  fs::path install_dir_ = dir_ / "app" / "Zarn";
  std::unique_ptr<testing_host::HostRunner> runner_;
  std::unique_ptr<AppUpdater> app_updater_;
  LoopState state_;
  support::log::Capture log_;
};

using Lines = std::vector<std::string>;

TEST_F(AppUpdaterTest, InstallsANewerReleaseOnceAndThenAStillNewerOne) {
  start({server_.url("/latest.json")});
  publish("0.84.0");
  // Equal to the running version: nothing is found or downloaded.
  EXPECT_EQ(cycle(), Lines{"No updates available"});
  EXPECT_EQ(downloads(), 0u);

  publish("0.85.0");
  EXPECT_EQ(cycle(), (Lines{"Found update: version 0.85.0, current version 0.84.0",
                            "Download finished", "Update installed: 0.85.0"}));
  EXPECT_EQ(installed_executable(), "0.85.0");
  // 0.85.0 is now recorded in state_, so compare_versions no longer finds it newer.
  EXPECT_EQ(cycle(), Lines{"No updates available"});  // the same release is not installed again
  EXPECT_EQ(downloads(), 1u);

  publish("0.86.0");
  // Still 0.84.0: the current version comes from package_info, not from the file just replaced.
  EXPECT_EQ(cycle(), (Lines{"Found update: version 0.86.0, current version 0.84.0",
                            "Download finished", "Update installed: 0.86.0"}));
  EXPECT_EQ(installed_executable(), "0.86.0");
}

TEST_F(AppUpdaterTest, BuildMetadataMakesAReleaseNewer) {
  start({server_.url("/latest.json")});
  publish("0.84.0+1");
  EXPECT_EQ(cycle(), (Lines{"Found update: version 0.84.0+1, current version 0.84.0",
                            "Download finished", "Update installed: 0.84.0+1"}));
  EXPECT_EQ(installed_executable(), "0.84.0+1");
}

TEST_F(AppUpdaterTest, ABadSignatureIsDownloadedAgainEveryCycleAndNeverInstalled) {
  TempDir other_keys;
  MinisignKey other(other_keys.path());
  ASSERT_TRUE(other.ok());
  start({server_.url("/latest.json")});
  publish("0.85.0", &other);
  // Nothing is recorded after a failed install, so each cycle finds, downloads and fails again.
  for (int i = 0; i < 2; ++i) {
    auto lines = cycle();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Found update: version 0.85.0, current version 0.84.0");
    EXPECT_EQ(lines[1], "Download finished");
    EXPECT_THAT(lines[2], ::testing::StartsWith(
                              "Error installing update: Signature(\"the package signature does "
                              "not verify: the signature was made with key "));
  }
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(installed_executable(), "0.84.0");
}

TEST_F(AppUpdaterTest, FailuresToBuildOrCheckAreLogged) {
  // An empty endpoint list makes building the updater fail.
  start(nlohmann::json::array());
  EXPECT_EQ(cycle(),
            Lines{"Failed to create updater: NoEndpoints(\"no release endpoint is configured\")"});

  // A path the server does not serve makes the check fail instead.
  start({server_.url("/missing.json")});
  EXPECT_EQ(
      cycle(),
      Lines{"Error checking for updates: ReleaseNotFound(\"no release endpoint answered with a "
            "release feed document\")"});
}

// Every file under `dir` with its content (links as "-> target").
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    // Checked before is_regular_file, which follows links, so a link is recorded by its target
    // rather than its content.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = read_whole_file(e.path());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

// An executable in a directory that is not a bundle (~/.local/bin, ~/bin): the release is
// found every cycle but never downloaded, nothing around the executable changes, and one
// line says why.
TEST_F(AppUpdaterTest, WithoutABundleNothingIsDownloadedAndOneLineSaysWhy) {
  // Neither home/.local nor home holds a vesk-zarn.bundle marker, so neither is a bundle.
  const fs::path home = dir_ / "home";
  fs::create_directories(home / ".local" / "bin");
  fs::create_directories(home / ".local" / "share" / "other-app");
  fs::create_directories(home / "bin");
  std::ofstream(home / ".local" / "bin" / "vesk-zarn") << "0.84.0";
  std::ofstream(home / ".local" / "share" / "other-app" / "data") << "theirs";
  std::ofstream(home / "bin" / "vesk-zarn") << "0.84.0";
  std::ofstream(home / "notes.txt") << "mine";
  // Snapshot of home, compared after each pass to show nothing was touched.
  const auto before = tree(home);
  publish("0.85.0");

  // Each pass starts a new app and a fresh loop state, so the reason line appears once per pass,
  // after the first Found line of its three cycles.
  for (const fs::path& dir : {home / ".local", home}) {
    SCOPED_TRACE(dir.string());
    start({server_.url("/latest.json")}, dir / "bin" / "vesk-zarn");
    const std::string found = "Found update: version 0.85.0, current version 0.84.0";
    EXPECT_EQ(
        loop(3),
        (Lines{found,
               "Updates are not installed: NotInstallable(\"`" + dir.string() +
                   "` is not an application bundle: it has no bundle marker `vesk-zarn.bundle`\")",
               found, found}));
    // Cumulative over both passes: no package was ever requested.
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(tree(home), before);
  }
}

// Two releases in one run go over the same bundle, the one found at start, even when the
// path the application was started from leads elsewhere by then (as the running process's
// own path does once its bundle was replaced).
TEST_F(AppUpdaterTest, TwoReleasesInOneRunGoOverTheBundleFoundAtStart) {
  const fs::path decoy = dir_ / "app" / "Decoy";
  fs::create_directories(decoy / "bin");
  std::ofstream(decoy / "bin" / "vesk-zarn") << "decoy";
  std::ofstream(decoy / "vesk-zarn.bundle") << "vesk-zarn\n";
  std::ofstream(decoy / "vesk-zarn.manifest") << "bin/vesk-zarn\n";
  const fs::path current = dir_ / "current";
  // The app is started through current, which then points at the decoy, another valid bundle;
  // installs must still reach install_dir_.
  fs::create_directory_symlink(install_dir_, current);
  start({server_.url("/latest.json")}, current / "bin" / "vesk-zarn");
  fs::remove(current);
  fs::create_directory_symlink(decoy, current);

  publish("0.85.0");
  auto first = loop(2);
  publish("0.86.0");
  // A fresh loop state compares with the running 0.84.0, and 0.86.0 is newer.
  auto second = loop(1);
  EXPECT_EQ(first,
            (Lines{"Found update: version 0.85.0, current version 0.84.0", "Download finished",
                   "Update installed: 0.85.0", "No updates available"}));
  EXPECT_EQ(second, (Lines{"Found update: version 0.86.0, current version 0.84.0",
                           "Download finished", "Update installed: 0.86.0"}));
  // After two installs the manifest also lists bin.
  EXPECT_EQ(tree(install_dir_),
            (std::map<std::string, std::string>{{"bin", "<dir>"},
                                                {"bin/vesk-zarn", "0.86.0"},
                                                {"vesk-zarn.bundle", "vesk-zarn\n"},
                                                {"vesk-zarn.manifest", "bin\nbin/vesk-zarn\n"}}));
  // The decoy bundle is never written.
  EXPECT_EQ(read_whole_file(decoy / "bin" / "vesk-zarn"), "decoy");
  EXPECT_EQ(downloads(), 2u);
}

// The loop runs until the application stops its tasks: the runner's end stops and joins it.
TEST_F(AppUpdaterTest, TheLoopInstallsAndThenChecksAgainAfterThePause) {
  start({server_.url("/latest.json")});
  publish("0.85.0");
  // 200 ms pause between cycles; the fourth expected line comes from the check after it.
  AppUpdater::start_updates(*runner_->app(), std::chrono::milliseconds(200));

  const Lines expected = {"Found update: version 0.85.0, current version 0.84.0",
                          "Download finished", "Update installed: 0.85.0", "No updates available"};
  Lines lines;
  // Polls up to 20 s for the first four lines; the loop keeps running afterwards.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    lines = log_.messages(kTarget);
    if (lines.size() >= expected.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4), expected);
  EXPECT_EQ(installed_executable(), "0.85.0");
}

}  // namespace
}  // namespace window_manager_plugin
