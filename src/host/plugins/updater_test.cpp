/*
 * Tests the updater plugin, from its settings entry and release feed documents through checking a
 * loopback release server, downloading and verifying signed packages, to installing them into a
 * bundle directory inside a temporary tree. The UpdaterTest fixture builds an old bundle
 * (executable, marker and manifest) in SetUp. start() runs the host with the plugin pointed at
 * given endpoints, updater() builds an Updater from the running app, and publish() serves a signed
 * package together with its flat feed document. Installation cases compare the whole bundle with
 * kOldBundle or bundle_with() and check that nothing is left beside it. The privileged cases put
 * shell scripts named pkexec, cp or mv first on PATH to steer the administrator step.
 */
#include "host/plugins/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/builder.h"
#include "host/plugins/updater_install.h"
#include "support/log.h"
#include "testing/host/host_runner.h"
#include "testing/minisign_cli.h"
#include "testing/release_server.h"
#include "testing/temp_dir.h"
#include "testing/update_package.h"

namespace host::plugins::updater {
namespace {

namespace fs = std::filesystem;
using support::url::Url;
using testing_host::HostRunner;
using testing_support::base64;
using testing_support::make_update_package;
using testing_support::MinisignKey;
using testing_support::read_whole_file;
using testing_support::ReleaseServer;
using testing_support::TempDir;

// Copies each char of `s` into a byte vector unchanged, because install_package and
// Update::install take bytes rather than text.
std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Creates any missing parent directories first; std::ofstream truncates an existing file, so
// calling put again on a path replaces its content, which later cases rely on when they rewrite
// pkexec or the staged executable.
void put(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The names in a directory.
std::set<std::string> entries(const fs::path& dir) {
  // Only the names directly in `dir`, not below it; tests compare these sets to show that an
  // installation left no staging directory or copy beside the bundle.
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every file under `dir` (relative path -> content; links as "-> target").
std::map<std::string, std::string> tree(const fs::path& dir) {
  // A missing directory yields an empty map, so a comparison fails with a readable diff instead of
  // throwing. Directories are not recorded, only files and links.
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = e.path().lexically_relative(dir).string();
    // The link test comes first because is_regular_file follows links;
    // recursive_directory_iterator does not descend into directory links by default, so a link
    // such as sub/l2 -> .. is recorded once as "-> .." and never walked into.
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = read_whole_file(e.path());
    }
  }
  return out;
}

using Tree = std::map<std::string, std::string>;

// The bundle as SetUp makes it.
const Tree kOldBundle = {{"bin/vesk-zarn", "old executable"},
                         {"old-only.txt", "old"},
                         {"vesk-zarn.bundle", "vesk-zarn\n"},
                         {"vesk-zarn.manifest", "bin/vesk-zarn\nold-only.txt\n"}};

// The bundle after installing a package of `files`: those, the marker and the manifest,
// which lists every file and every folder on the way to one.
Tree bundle_with(Tree files) {
  // A std::set keeps the listed paths unique and sorted, matching the manifest's sorted order.
  std::set<std::string> listed;
  for (const auto& [path, content] : files) {
    listed.insert(path);
    // Adds each prefix that ends just before a slash: for "share/app.txt" it adds "share", and for
    // "a/b/c" it adds "a" and then "a/b", so every directory on the way to a file is listed.
    for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      listed.insert(path.substr(0, slash));
  }
  std::string manifest;
  for (const auto& path : listed) manifest += path + "\n";
  // The marker and the manifest are added only after the manifest text is built, so neither lists
  // itself, as manifest_of leaves both out.
  files["vesk-zarn.bundle"] = "vesk-zarn\n";
  files["vesk-zarn.manifest"] = manifest;
  return files;
}

// ---- Settings --------------------------------------------------------------------------------

TEST(UpdaterConfig, ReadsTheEntryAndRefusesInsecureOrMalformedOnes) {
  // One settings entry per case, with the exact error text that Config::read must give; an empty
  // error means the entry must read.
  struct Case {
    std::string name;
    nlohmann::json entry;
    std::string error;  // empty: reads
  };
  // The insecure-transport flag is accepted under both its camelCase and dashed spelling, an
  // explicit false keeps the refusal, and an entry without endpoints still reads.
  const std::vector<Case> cases = {
      {"https endpoints",
       {{"endpoints", {"https://example.com/releases/latest.json"}}, {"pubkey", "a2V5"}},
       ""},
      {"no endpoints", {{"pubkey", "a2V5"}}, ""},
      {"http endpoint",
       {{"endpoints", {"https://a.example/", "http://b.example/"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"http endpoint allowed",
       {{"endpoints", {"http://b.example/"}},
        {"pubkey", "k"},
        {"dangerousInsecureTransportProtocol", true}},
       ""},
      {"http endpoint allowed by the dashed key",
       {{"endpoints", {"http://b.example/"}},
        {"pubkey", "k"},
        {"dangerous-insecure-transport-protocol", true}},
       ""},
      {"http endpoint with the flag false",
       {{"endpoints", {"http://b.example/"}},
        {"pubkey", "k"},
        {"dangerousInsecureTransportProtocol", false}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"absent entry", nullptr, "invalid type: null, expected struct Config"},
      {"pubkey missing", {{"endpoints", nlohmann::json::array()}}, "missing field `pubkey`"},
      {"pubkey not a string", {{"pubkey", 5}}, "invalid type: integer `5`, expected a string"},
      {"endpoints not an array",
       {{"endpoints", "https://a.example/"}, {"pubkey", "k"}},
       "invalid type: string \"https://a.example/\", expected a sequence"},
      {"endpoint not a URL",
       {{"endpoints", {"releases/latest.json"}}, {"pubkey", "k"}},
       "relative URL without a base"},
      {"flag not a boolean",
       {{"pubkey", "k"}, {"dangerousInsecureTransportProtocol", "yes"}},
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    // Tags any failure below with the case name, since every case runs in the same test body.
    SCOPED_TRACE(c.name);
    auto config = Config::read(c.entry);
    if (c.error.empty()) {
      EXPECT_TRUE(config) << config.error();
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), c.error);
    }
  }
  // The later placeholder test fills a {{current_version}} that sits in the path, so filling has
  // to cope with this percent-encoded form as well.
  auto read = Config::read(
      {{"endpoints", {"https://x.example/{{target}}/a?arch={{arch}}"}}, {"pubkey", "k"}});
  ASSERT_TRUE(read);
  // Read as a URL: braces in the path are percent-encoded, those in the query are not.
  EXPECT_EQ(read->endpoints.at(0).href(), "https://x.example/%7B%7Btarget%7D%7D/a?arch={{arch}}");
}

// An http endpoint without the insecure flag makes the plugin refuse its settings, so the host run
// ends by itself instead of starting.
TEST(UpdaterConfig, AnUnreadableEntryStopsTheStart) {
  host::Builder builder;
  builder.plugin(init());
  HostRunner runner(std::move(builder),
                    testing_host::test_context(
                        "com.example.vz.updater",
                        {{"updater", {{"endpoints", {"http://a.example/"}}, {"pubkey", "k"}}}}));
  // wait_for_end gives an engaged optional once the run has ended within the bound; the value
  // inside must then be a failure carrying the settings error.
  auto ended = runner.wait_for_end(std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().text(),
            "failed to read the plugin settings entry \"updater\": The configured updater endpoint "
            "must use a "
            "secure protocol like `https`.");
}

// ---- Release feed document -------------------------------------------------------------------

TEST(ReleaseDocument, ReadsBothFormsAndRefusesBadDocuments) {
  // `version` is compared only when the document reads, against the canonical form: leading v's
  // are dropped ("vv1.2.3" gives "1.2.3") and build metadata such as "+5" is kept.
  struct Case {
    std::string name;
    std::string text;
    std::string error;         // empty: reads
    std::string version = "";  // expected canonical version when it reads
  };
  // Error texts include the JSON line and column, so they must match exactly; the array form needs
  // exactly six elements, and five fails on its length.
  const std::vector<Case> cases = {
      {"flat", R"({"version":"1.2.3","url":"https://x/p.tgz","signature":"s","notes":null})", "",
       "1.2.3"},
      {"leading v's and the name key",
       R"({"name":"vv1.2.3","url":"https://x/p.tgz","signature":"s"})", "", "1.2.3"},
      {"platform-keyed without top-level url",
       R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://x/p","signature":"s"}}})",
       "", "2.0.0"},
      {"platform entry as an array",
       R"({"version":"2.0.0","platforms":{"a-b":["https://x/p","s"]}})", "", "2.0.0"},
      {"array of six", R"(["1.0.0+5",null,"2026-12-16T13:05:14.5+01:00",null,"https://x/p","s"])",
       "", "1.0.0+5"},
      {"array of five", R"(["1.0.0",null,null,null,"https://x/p"])",
       "invalid length 5, expected struct ReleaseDocument with 6 elements at line 1 column 38"},
      {"not an object", R"("1.0.0")",
       "invalid type: string \"1.0.0\", expected struct ReleaseDocument at line 1 column 7"},
      {"version missing", R"({"url":"https://x/p","signature":"s"})",
       "missing field `version` at line 1 column 37"},
      {"version not semantic", R"({"version":"1.0","url":"https://x/p","signature":"s"})",
       "unexpected end of input after minor version number at line 1 column 16"},
      {"url missing in the flat form", R"({"version":"1.0.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"signature missing in the flat form", R"({"version":"1.0.0","url":"https://x/p"})",
       "the `signature` field was not set on the updater response"},
      {"url not a URL", R"({"version":"1.0.0","url":"p.tgz","signature":"s"})",
       "relative URL without a base at line 1 column 32"},
      {"pub_date not RFC 3339",
       R"({"version":"1.0.0","pub_date":"2026-13-01T00:00:00Z","url":"https://x/p","signature":"s"})",
       "invalid value for `pub_date`: input is out of range at line 1 column 52"},
      {"notes not a string", R"({"version":"1.0.0","notes":1,"url":"https://x/p","signature":"s"})",
       "invalid type: integer `1`, expected a string at line 1 column 28"},
      {"platform entry without signature",
       R"({"version":"1.0.0","platforms":{"a-b":{"url":"https://x/p"}}})",
       "missing field `signature` at line 1 column 59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text must always parse as JSON; the cases exercise ReleaseDocument::read, not the JSON
    // parser.
    auto value = support::json::parse(c.text);
    ASSERT_TRUE(value);
    auto release = ReleaseDocument::read(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(release) << release.error().text();
      EXPECT_EQ(release->version.to_string(), c.version);
    } else {
      ASSERT_FALSE(release);
      EXPECT_EQ(release.error().text(), c.error);
    }
  }
}

// ---- Check, download and install against a loopback release server ----------------------------

class UpdaterTest : public ::testing::Test {
 protected:
  // Builds the bundle that kOldBundle describes. The manifest lists only the two files and not
  // "bin", which check_bundle accepts because "bin" is a directory on the way to a listed entry.
  void SetUp() override {
    // A failed key generation stops the test here, before any feed is signed with an unusable key.
    ASSERT_TRUE(key_.ok());
    fs::create_directories(install_dir_ / "bin");
    put(install_dir_ / "bin" / "vesk-zarn", "old executable");
    put(install_dir_ / "old-only.txt", "old");
    put(install_dir_ / "vesk-zarn.bundle", "vesk-zarn\n");
    put(install_dir_ / "vesk-zarn.manifest", "bin/vesk-zarn\nold-only.txt\n");
  }

  // Starts the application with the updater plugin and these endpoints.
  void start(std::vector<std::string> endpoints, std::string version = "0.84.0",
             const std::optional<fs::path>& executable = std::nullopt) {
    // The insecure flag is always set because the loopback release server speaks plain http.
    nlohmann::json settings = {{"endpoints", endpoints},
                               {"pubkey", key_.public_key_base64()},
                               {"dangerousInsecureTransportProtocol", true}};
    auto context = testing_host::test_context("com.example.vz.updater", {{"updater", settings}});
    // This becomes the current version that the comparator weighs against the feed's version.
    context.package_info.version = std::move(version);
    host::Builder builder;
    // Defaults to the bundle's own executable, so bundle_of resolves to install_dir_ unless a case
    // passes another path.
    builder.plugin(init(executable.value_or(install_dir_ / "bin" / "vesk-zarn")));
    // Each call replaces the previous host runner, so one test can start the host several times
    // with different endpoints.
    runner_ = std::make_unique<HostRunner>(std::move(builder), std::move(context));
    ASSERT_TRUE(runner_->app());
  }

  // Builds an Updater from the running app; start() must have been called first, because
  // runner_->app() is dereferenced here.
  Updater updater(VersionComparator comparator = newer()) {
    auto built = Updater::create(*runner_->app(), std::move(comparator));
    EXPECT_TRUE(built) << built.error().debug();
    return std::move(*built);
  }

  // Offers an update only when the feed's version is strictly greater: with current 0.84.0, 0.85.0
  // is offered and 0.84.0 is not.
  static VersionComparator newer() {
    return [](const support::semver::Version& current, const ReleaseDocument& r) {
      return r.version > current;
    };
  }

  // Serves a signed package under /pkg.tar.gz and answers its feed document (flat form).
  std::string publish(const std::map<std::string, std::string>& files, const std::string& version,
                      const MinisignKey* signer = nullptr) {
    // The package is written into dir_ as pkg-<version>.tar.gz, a file that a later test reads
    // back, and every publish serves it under the same /pkg.tar.gz, replacing the previous one.
    fs::path package = make_update_package(dir_.path(), files, "pkg-" + version + ".tar.gz");
    EXPECT_FALSE(package.empty());
    server_.set("/pkg.tar.gz", 200, read_whole_file(package));
    // Signed with the configured key_ unless another signer is given; a package signed by another
    // key gets a feed whose signature the configured pubkey cannot verify.
    std::string signature = base64((signer ? *signer : key_).sign(package));
    return nlohmann::json{
        {"version", version}, {"url", server_.url("/pkg.tar.gz")}, {"signature", signature}}
        .dump();
  }

  // Members are built in declaration order: keys_ must exist before key_ creates its key files in
  // it, and dir_ before install_dir_ is derived from it.
  TempDir dir_;
  TempDir keys_;
  MinisignKey key_{keys_.path()};
  ReleaseServer server_;
  fs::path install_dir_ = dir_ / "apps" / "Zarn";
  std::unique_ptr<HostRunner> runner_;
  // Collects log messages for the whole test, so assertions on them can run after all cases.
  support::log::Capture log_;
};

TEST_F(UpdaterTest, EndpointPlaceholdersAreFilledAndTheVersionIsEncoded) {
  // Placeholders appear in both the path and the query, with a current version that holds a '+'.
  start({"http://127.0.0.1:1/{{current_version}}/"
         "latest.json?t={{target}}&a={{arch}}&v={{current_version}}"},
        "1.0.0+5");
  auto u = updater();
  auto url = u.endpoint_url(
      Url::parse("http://127.0.0.1:1/{{current_version}}/latest.json?t={{target}}&a={{arch}}")
          .value());
  ASSERT_TRUE(url);
  // {{target}} becomes "linux", {{arch}} becomes arch(), and the '+' of 1.0.0+5 is percent-encoded
  // as %2B wherever the version is placed.
  EXPECT_EQ(url->href(),
            "http://127.0.0.1:1/1.0.0%2B5/latest.json?t=linux&a=" + std::string(arch()));
}

TEST_F(UpdaterTest, ChecksEndpointsInOrder) {
  const std::string feed = publish({{"bin/vesk-zarn", "new"}}, "0.85.0");
  server_.set("/valid", 200, feed);
  server_.set("/fails", 500, "oops");
  server_.set("/empty", 204, "");
  server_.set("/garbage", 200, "not json");
  server_.set("/wrong", 200, R"({"version":"0.85.0"})");
  // A refused connection never reaches the server, so its request is absent from `asked`.
  const std::string closed = "http://127.0.0.1:1/refused";  // nothing listens on port 1

  // `asked` is the exact list of server paths this case's check requested, showing where the check
  // stopped.
  struct Case {
    std::string name;
    std::vector<std::string> endpoints;
    std::string outcome;  // "update", "none" or the error's debug form (prefix)
    std::vector<std::string> asked;
  };
  // A 500 or 404 moves on to the next endpoint; a 204 ends the check with no update; text that is
  // not JSON ends it with an error; a JSON document that is not a release moves on and is reported
  // only when it is the last. After a refusal followed by a 404, the connection error is what gets
  // reported.
  const std::vector<Case> cases = {
      {"500 then valid",
       {server_.url("/fails"), server_.url("/valid")},
       "update",
       {"/fails", "/valid"}},
      {"204 ends the check", {server_.url("/empty"), server_.url("/valid")}, "none", {"/empty"}},
      {"refused then 404 keeps the connection error",
       {closed, server_.url("/missing")},
       "Network(\"request to " + closed + " failed: ",
       {"/missing"}},
      {"all 404",
       {server_.url("/a"), server_.url("/b")},
       "ReleaseNotFound(\"no release endpoint answered with a release feed document\")",
       {"/a", "/b"}},
      {"not JSON ends the check",
       {server_.url("/garbage"), server_.url("/valid")},
       "Json(\"expected ident at line 1 column 2\")",
       {"/garbage"}},
      {"unreadable document then valid",
       {server_.url("/wrong"), server_.url("/valid")},
       "update",
       {"/wrong", "/valid"}},
      {"unreadable document last",
       {server_.url("/wrong")},
       "Feed(\"the `url` field was not set on the updater response\")",
       {"/wrong"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's request log covers every case, so only the requests after `before` belong to
    // this one.
    std::size_t before = server_.requests().size();
    start(c.endpoints);
    auto result = updater().check();
    if (c.outcome == "update") {
      ASSERT_TRUE(result) << result.error().debug();
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->version, "0.85.0");
      EXPECT_EQ((*result)->current_version, "0.84.0");
      EXPECT_EQ((*result)->download_url.href(), server_.url("/pkg.tar.gz"));
    } else if (c.outcome == "none") {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_FALSE(*result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().debug(), ::testing::StartsWith(c.outcome));
    }
    std::vector<std::string> asked;
    auto requests = server_.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      asked.push_back(requests[i].target);
      // Each feed request asks for JSON and identifies itself with the updater's user agent.
      EXPECT_EQ(requests[i].accept, "application/json");
      EXPECT_EQ(requests[i].user_agent, "vesk-zarn-updater");
    }
    EXPECT_EQ(asked, c.asked);
    // Ends the host before the next case starts another with different endpoints.
    runner_.reset();
  }

  // What the check wrote, under the updater's own target.
  auto lines = log_.messages(kLogTarget);
  // Exact log lines are checked with `has`; lines whose tail depends on the system's error text
  // are matched by prefix below.
  auto has = [&](const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  };
  EXPECT_TRUE(has("checking for updates " + server_.url("/fails")));
  EXPECT_TRUE(has("update endpoint did not respond with a successful status code"));
  EXPECT_TRUE(has("update endpoint returned 204 No Content"));
  EXPECT_TRUE(has("update response: {\"version\":\"0.85.0\"}"));
  EXPECT_TRUE(
      has("failed to deserialize update response: the `url` field was not set on the updater "
          "response"));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.starts_with("failed to check for updates: request to " + closed + " failed: ");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("parsed release response Release { version: \"0.85.0\"");
  }));
}

TEST_F(UpdaterTest, PlatformKeyedFeedUsesThisPlatformsEntry) {
  // The key of this build's platform; /other carries only another platform's entry.
  const std::string key = platform_key();
  server_.set(
      "/other", 200,
      R"({"version":"0.85.0","platforms":{"darwin-x86_64":{"url":"https://x/p","signature":"s"}}})");
  server_.set(
      "/ours", 200,
      nlohmann::json{{"version", "0.85.0"},
                     {"url", "https://x/top-level"},
                     {"signature", "top"},
                     {"platforms", {{key, {{"url", "https://x/ours"}, {"signature", "ours"}}}}}}
          .dump());

  start({server_.url("/other")});
  auto missing = updater().check();
  // When the feed lacks this platform's entry and the version is newer, the check fails with
  // TargetNotFound.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "TargetNotFound(\"the platform `" + key +
                                         "` was not found in the release's `platforms` object\")");
  // The same feed with a comparator that always says no gives no update instead of the error, so
  // the version decision comes before the platform lookup.
  EXPECT_FALSE(
      updater([](auto&, auto&) { return false; }).check().value());  // not newer: no update

  start({server_.url("/ours")});
  auto found = updater().check();
  ASSERT_TRUE(found && *found);
  // This platform's entry wins over the top-level url and signature of the same document.
  EXPECT_EQ((*found)->download_url.href(), "https://x/ours");
  EXPECT_EQ((*found)->signature, "ours");
}

TEST_F(UpdaterTest, NewerReleaseIsDownloadedVerifiedAndInstalled) {
  server_.set("/latest.json", 200,
              publish({{"bin/vesk-zarn", "new executable"}, {"share/app.txt", "data"}}, "v0.85.0"));
  start({server_.url("/latest.json")});
  auto update = updater().check();
  ASSERT_TRUE(update && *update);
  EXPECT_EQ((*update)->version, "0.85.0");

  std::size_t received = 0;
  std::optional<std::uint64_t> length;
  int finished = 0;
  // The progress callback receives chunk sizes and the stated content length; the finish callback
  // must run exactly once.
  auto bytes = (*update)->download(
      [&](std::size_t n, std::optional<std::uint64_t> content_length) {
        received += n;
        length = content_length;
      },
      [&] { ++finished; });
  ASSERT_TRUE(bytes) << bytes.error().debug();
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(received, bytes->size());
  // The server stated a length, so the last reported length equals the package size.
  EXPECT_EQ(length, bytes->size());
  EXPECT_EQ(server_.requests().back().accept, "application/octet-stream");

  // The new tree replaces the old bundle entirely: old-only.txt is gone, and the manifest lists
  // only what this package installed.
  auto installed = (*update)->install(*bytes);
  ASSERT_TRUE(installed) << installed.error().debug();
  EXPECT_EQ(tree(install_dir_),
            bundle_with({{"bin/vesk-zarn", "new executable"}, {"share/app.txt", "data"}}));
  EXPECT_EQ(fs::status(install_dir_ / "bin" / "vesk-zarn").permissions(), fs::perms(0755));
  // Nothing of the installation is left beside the install directory.
  EXPECT_EQ(entries(install_dir_.parent_path()), std::set<std::string>{"Zarn"});
}

// The bundle is the directory of bin/vesk-zarn when it carries the marker; anything else is
// never replaced.
TEST_F(UpdaterTest, OnlyAMarkedBundleIsInstallable) {
  const fs::path home = dir_ / "home";
  // home is a directory under dir_, not the real home directory, so these cases fail for a missing
  // marker and not as shared prefixes.
  put(home / ".local" / "bin" / "vesk-zarn", "x");
  put(home / "bin" / "vesk-zarn", "x");
  put(dir_ / "other" / "bin" / "vesk-zarn", "x");
  put(dir_ / "other" / "vesk-zarn.bundle", "another-app\n");
  put(dir_ / "linked" / "bin" / "vesk-zarn", "x");
  // The marker is a link to a real marker; links are not followed, so the bundle counts as having
  // no marker.
  fs::create_symlink(install_dir_ / "vesk-zarn.bundle", dir_ / "linked" / "vesk-zarn.bundle");
  put(dir_ / "renamed" / "bin" / "zarn", "x");
  put(dir_ / "renamed" / "vesk-zarn.bundle", "vesk-zarn\n");
  // Marked, but holding what its installation did not write, or without a usable manifest.
  auto marked = [&](const std::string& name, const std::string& manifest) {
    put(dir_ / name / "bin" / "vesk-zarn", "x");
    put(dir_ / name / "vesk-zarn.bundle", "vesk-zarn\n");
    if (!manifest.empty()) put(dir_ / name / "vesk-zarn.manifest", manifest);
    return dir_ / name;
  };
  marked("unlisted", "");
  // The manifest lists only bin/vesk-zarn, so "share" is the first entry that is neither listed
  // nor on the way to a listed one, and the error names that directory rather than the file inside
  // it.
  put(marked("shared", "bin/vesk-zarn\n") / "share" / "other-app" / "precious.db", "mine");
  put(marked("tool", "bin/vesk-zarn\n") / "bin" / "other-tool", "mine");
  // "share/app" is listed and "share" lies on the way to it, so the error names the unlisted file
  // inside the listed directory.
  put(marked("empty-dir", "bin/vesk-zarn\nshare/app\n") / "share" / "app" / "later.txt", "mine");
  // The manifest is a link to the installed bundle's manifest, and a link is refused as not a
  // regular file.
  fs::create_symlink(install_dir_ / "vesk-zarn.manifest",
                     marked("linked-manifest", "") / "vesk-zarn.manifest");
  const std::string not_a_bundle = "` is not an application bundle: ";

  struct Case {
    std::string name;
    fs::path executable;
    std::string error;  // empty: the bundle is install_dir_
  };
  // "system prefix" is refused as a shared prefix, even though nothing is installed at
  // /usr/bin/vesk-zarn.
  const std::vector<Case> cases = {
      {"marked bundle", install_dir_ / "bin" / "vesk-zarn", ""},
      {"~/.local/bin", home / ".local" / "bin" / "vesk-zarn",
       "`" + (home / ".local").string() +
           "` is not an application bundle: it has no bundle marker `vesk-zarn.bundle`"},
      {"~/bin", home / "bin" / "vesk-zarn",
       "`" + home.string() +
           "` is not an application bundle: it has no bundle marker `vesk-zarn.bundle`"},
      {"marker of another application", dir_ / "other" / "bin" / "vesk-zarn",
       "`" + (dir_ / "other").string() +
           "` is not an application bundle: its bundle marker `vesk-zarn.bundle` names another "
           "application"},
      {"marker that is a link", dir_ / "linked" / "bin" / "vesk-zarn",
       "`" + (dir_ / "linked").string() +
           "` is not an application bundle: it has no bundle marker `vesk-zarn.bundle`"},
      {"another executable name", dir_ / "renamed" / "bin" / "zarn",
       "the running executable `" + (dir_ / "renamed" / "bin" / "zarn").string() +
           "` is not `bin/vesk-zarn` in an application bundle"},
      {"build tree", install_dir_ / "build" / "vesk-zarn",
       "the running executable `" + (install_dir_ / "build" / "vesk-zarn").string() +
           "` is not `bin/vesk-zarn` in an application bundle"},
      {"system prefix", "/usr/bin/vesk-zarn",
       "`/usr` is not an application bundle: it is a shared system prefix"},
      {"no manifest", dir_ / "unlisted" / "bin" / "vesk-zarn",
       "`" + (dir_ / "unlisted").string() + not_a_bundle +
           "it has no bundle manifest `vesk-zarn.manifest`"},
      {"another program's folder", dir_ / "shared" / "bin" / "vesk-zarn",
       "`" + (dir_ / "shared").string() + not_a_bundle +
           "it holds `share`, which was not installed with it"},
      {"another program's file", dir_ / "tool" / "bin" / "vesk-zarn",
       "`" + (dir_ / "tool").string() + not_a_bundle +
           "it holds `bin/other-tool`, which was not installed with it"},
      {"a file in a listed folder", dir_ / "empty-dir" / "bin" / "vesk-zarn",
       "`" + (dir_ / "empty-dir").string() + not_a_bundle +
           "it holds `share/app/later.txt`, which was not installed with it"},
      {"manifest that is a link", dir_ / "linked-manifest" / "bin" / "vesk-zarn",
       "`" + (dir_ / "linked-manifest").string() + not_a_bundle +
           "its bundle manifest `vesk-zarn.manifest` cannot be read: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = detail::bundle_of(c.executable);
    if (c.error.empty()) {
      ASSERT_TRUE(bundle) << bundle.error().debug();
      EXPECT_EQ(*bundle, install_dir_);
    } else {
      ASSERT_FALSE(bundle);
      EXPECT_EQ(bundle.error().kind(), Error::Kind::NotInstallable);
      EXPECT_EQ(bundle.error().text(), c.error);
    }
  }
}

TEST_F(UpdaterTest, WithoutABundleReleasesAreCheckedButNeverDownloaded) {
  // A home-like directory that holds the executable in bin but has no marker, plus a file of the
  // user's that must survive.
  const fs::path home = dir_ / "home";
  put(home / "bin" / "vesk-zarn", "x");
  put(home / "notes.txt", "mine");
  server_.set("/latest.json", 200, publish({{"bin/vesk-zarn", "new"}}, "0.85.0"));
  start({server_.url("/latest.json")}, "0.84.0", home / "bin" / "vesk-zarn");
  auto update = updater().check();
  // The check itself still works and offers the update; only installing is refused.
  ASSERT_TRUE(update && *update);
  const std::string why =
      "NotInstallable(\"`" + home.string() +
      "` is not an application bundle: it has no bundle marker `vesk-zarn.bundle`\")";
  ASSERT_FALSE((*update)->installable());
  EXPECT_EQ((*update)->installable().error().debug(), why);
  // Download fails with the same NotInstallable error before any request is made, as the loop over
  // the server requests below confirms.
  auto bytes = (*update)->download(nullptr, nullptr);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().debug(), why);
  // Reads the package that publish wrote into dir_, so install is refused even with valid bytes at
  // hand.
  auto done = (*update)->install(as_bytes(read_whole_file(dir_ / "pkg-0.85.0.tar.gz")));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().debug(), why);
  for (const auto& r : server_.requests()) EXPECT_NE(r.target, "/pkg.tar.gz");
  EXPECT_EQ(tree(home), (Tree{{"bin/vesk-zarn", "x"}, {"notes.txt", "mine"}}));
}

TEST_F(UpdaterTest, PackagesThatFailToDownloadOrVerifyChangeNothing) {
  TempDir other_keys;
  MinisignKey other(other_keys.path());
  ASSERT_TRUE(other.ok());
  // Signed with `other`, so the package does not verify against the configured key_.
  server_.set("/latest.json", 200, publish({{"bin/vesk-zarn", "new"}}, "0.85.0", &other));
  start({server_.url("/latest.json")});
  auto update = updater().check().value();
  ASSERT_TRUE(update);

  int finished = 0;
  auto refused = update->download(nullptr, [&] { ++finished; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(finished, 1);  // the whole body arrived before verification
  EXPECT_EQ(refused.error().kind(), Error::Kind::Signature);
  EXPECT_THAT(refused.error().text(),
              ::testing::StartsWith(
                  "the package signature does not verify: the signature was made with key "));

  // Replaces the package path with a 404 so the second download fails at the HTTP status, before
  // any verification.
  server_.set("/pkg.tar.gz", 404, "");
  auto missing = update->download(nullptr, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Download request failed with status: 404 Not Found");
  // Neither failure touched the installed bundle.
  EXPECT_EQ(tree(install_dir_), kOldBundle);
}

TEST_F(UpdaterTest, EndlessFeedsAndPackagesStopAtTheirLimits) {
  server_.set_endless("/endless.json");
  start({server_.url("/endless.json")});
  auto checked = updater().check();
  ASSERT_FALSE(checked);
  // The feed limit is 1048576 bytes (1 MiB); the endless answer is cut off there and reported as
  // TooLarge.
  EXPECT_EQ(checked.error().debug(), "TooLarge(\"the answer of " + server_.url("/endless.json") +
                                         " is larger than the limit of 1048576 bytes\")");

  // The package limit is a setting.
  server_.set("/latest.json", 200, publish({{"bin/vesk-zarn", "new"}}, "0.85.0"));
  // The runner is built by hand rather than with start(), because start() has no way to pass
  // maxPackageSize.
  nlohmann::json settings = {{"endpoints", {server_.url("/latest.json")}},
                             {"pubkey", key_.public_key_base64()},
                             {"dangerousInsecureTransportProtocol", true},
                             {"maxPackageSize", 100000}};
  auto context = testing_host::test_context("com.example.vz.updater", {{"updater", settings}});
  host::Builder builder;
  builder.plugin(init(install_dir_ / "bin" / "vesk-zarn"));
  runner_ = std::make_unique<HostRunner>(std::move(builder), std::move(context));
  auto update = updater().check().value();
  ASSERT_TRUE(update);
  struct Case {
    std::string name;
    std::optional<std::size_t> declared_length;
  };
  // One endless body without a length, and one stating 1 GiB, which is far over the 100000-byte
  // limit.
  for (const Case& c :
       {Case{"chunked", std::nullopt}, Case{"stated length", std::size_t{1} << 30}}) {
    SCOPED_TRACE(c.name);
    server_.set_endless("/pkg.tar.gz", c.declared_length);
    std::size_t received = 0;
    int finished = 0;
    auto bytes = update->download([&](std::size_t n, auto) { received += n; }, [&] { ++finished; });
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().debug(),
              "TooLarge(\"the update package is larger than the limit of 100000 bytes\")");
    // No more than the limit is passed to the progress callback, and the finish callback never
    // runs on a refused download.
    EXPECT_LE(received, 100000u);
    EXPECT_EQ(finished, 0);
  }
  EXPECT_EQ(tree(install_dir_), kOldBundle);
}

TEST(UpdaterDownloadUrl, MustBeHttpsWhenTheFeedIs) {
  auto url = [](const char* text) { return Url::parse(text).value(); };
  // An https feed with an https download passes, and so does a plain http feed with an http
  // download; only an https feed pointing at an http download is refused.
  EXPECT_TRUE(check_download_url(url("https://r.example/latest.json"),
                                 url("https://cdn.example/p.tar.gz")));
  EXPECT_TRUE(check_download_url(url("http://127.0.0.1:8/latest.json"),
                                 url("http://127.0.0.1:8/p.tar.gz")));
  auto refused =
      check_download_url(url("https://r.example/latest.json"), url("http://cdn.example/p.tar.gz"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(),
            "InsecureUrl(\"the release feed https://r.example/latest.json was read over https, but "
            "its download URL "
            "http://cdn.example/p.tar.gz is not https\")");
}

// ---- Installation safety -----------------------------------------------------------------------

// Packages made by `tar` from a tree of the test, members named one by one.
TEST_F(UpdaterTest, PackagesAreJudgedBeforeAnythingIsInstalled) {
  // Every case packs a chosen set of members from this tree with tar, so one tree serves all
  // cases; `outside` lies beside the package's directory.
  const fs::path work = dir_ / "evil";
  auto file = [&](const std::string& rel, const std::string& content, fs::perms mode) {
    put(work / rel, content);
    fs::permissions(work / rel, mode);
  };
  file("Zarn/bin/vesk-zarn", "new", fs::perms(0755));
  file("outside", "evil", fs::perms(0644));
  fs::create_symlink("/", work / "Zarn" / "root");
  fs::create_symlink("../../..", work / "Zarn" / "bin" / "up");
  fs::create_symlink("bin/vesk-zarn", work / "Zarn" / "inside");
  // A chain that a textual check lets through: sub/l2 leads to the bundle itself, so
  // sub/l2/../.. is the bundle's parent.
  fs::create_directories(work / "Zarn" / "sub");
  fs::create_symlink("..", work / "Zarn" / "sub" / "l2");
  // Read as text, sub/l2/../.. normalizes to the bundle itself, but following sub/l2 first
  // resolves to the bundle and the two ".." then climb above it; the error names Zarn/l3, the
  // first member that leaves.
  fs::create_symlink("sub/l2/../..", work / "Zarn" / "l3");
  fs::create_symlink("../l3/outside", work / "Zarn" / "bin" / "pw");
  // Resolves through sub/l2 back into the bundle's own bin/vesk-zarn, so it stays inside and
  // installs.
  fs::create_symlink("sub/l2/bin/vesk-zarn", work / "Zarn" / "through");
  fs::create_symlink("loop2", work / "Zarn" / "loop1");
  fs::create_symlink("loop1", work / "Zarn" / "loop2");
  // In a C++ literal "\\" is one backslash, so the member is named a\b on disk.
  file("Zarn/a\\b", "x", fs::perms(0644));
  file("Zarn/c:d", "x", fs::perms(0644));
  // setuid together with 0755, which installation must drop.
  file("Zarn/bin/helper", "suid", fs::perms(04755));
  file("Zarn/wide", "open", fs::perms(0777));
  fs::create_directories(work / "Other");
  file("README", "top-level file", fs::perms(0644));
  file("Plain/bin/vesk-zarn", "not executable", fs::perms(0644));
  file("Linked/real", "real", fs::perms(0755));
  fs::create_directories(work / "Linked" / "bin");
  // The executable is a link to a real executable file, which does not count as an executable
  // regular file.
  fs::create_symlink("../real", work / "Linked" / "bin" / "vesk-zarn");

  // The members every case needs to pass the executable check; --no-recursion makes tar pack only
  // the members named.
  const std::string base = "Zarn Zarn/bin Zarn/bin/vesk-zarn ";
  const std::string leaves = "the update package holds an entry that leaves the bundle: ";
  const std::string stray =
      "the update package holds a link that does not resolve inside the bundle: ";
  struct Case {
    std::string name;
    std::string members;  // tar arguments, run in `work` with -P (names kept as given)
    std::string error;    // empty: installs
  };
  const std::vector<Case> cases = {
      {"dot-dot", base + "Zarn/../outside", leaves + "Zarn/../outside"},
      {"absolute path", base + (work / "outside").string(), leaves + (work / "outside").string()},
      {"backslash", base + "Zarn/a\\\\b", leaves + "Zarn/a\\b"},
      {"colon", base + "Zarn/c:d", leaves + "Zarn/c:d"},
      {"link to the root", base + "Zarn/root", stray + "Zarn/root"},
      {"relative link leaving", base + "Zarn/bin/up", stray + "Zarn/bin/up"},
      {"link chain leaving", base + "Zarn/sub Zarn/sub/l2 Zarn/l3 Zarn/bin/pw", stray + "Zarn/l3"},
      {"link loop", base + "Zarn/loop1 Zarn/loop2", stray + "Zarn/loop1"},
      {"two top-level directories", base + "Other",
       "the update package must hold exactly one top-level directory, but it holds `Zarn` and "
       "`Other`"},
      {"a top-level file", "README",
       "the update package's top-level entry `README` is not a directory"},
      {"no executable", "Zarn Zarn/bin",
       "the update package holds no executable regular file `Zarn/bin/vesk-zarn`"},
      {"executable not executable", "Plain Plain/bin Plain/bin/vesk-zarn",
       "the update package holds no executable regular file `Plain/bin/vesk-zarn`"},
      {"executable is a link", "Linked Linked/bin Linked/bin/vesk-zarn Linked/real",
       "the update package holds no executable regular file `Linked/bin/vesk-zarn`"},
      {"links inside, setuid and wide modes",
       base + "Zarn/inside Zarn/sub Zarn/sub/l2 Zarn/through Zarn/bin/helper Zarn/wide", ""},
  };
  // With a umask of 027, 0777 & ~027 = 0750 and 0755 becomes 0750, which the installing case
  // expects; install_package reads the process umask here.
  const mode_t saved_umask = ::umask(027);
  // Names in dir_ before any case; a failed install must leave this set unchanged once p.tar.gz is
  // removed.
  const auto around = entries(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = dir_ / "p.tar.gz";
    // -P keeps absolute and dot-dot member names as given, and --no-unquote keeps the backslash
    // literal after the shell has reduced "\\\\" to one.
    std::string cmd = "cd '" + work.string() + "' && tar -czPf '" + package.string() +
                      "' --no-recursion --no-unquote " + c.members + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto result =
        detail::install_package(as_bytes(read_whole_file(package)), install_dir_, std::nullopt);
    fs::remove(package);
    // The installing case is listed last, because it replaces the bundle and every failing case
    // compares against kOldBundle.
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().debug();
      EXPECT_EQ(tree(install_dir_), bundle_with({{"bin/vesk-zarn", "new"},
                                                 {"bin/helper", "suid"},
                                                 {"wide", "open"},
                                                 {"inside", "-> bin/vesk-zarn"},
                                                 {"sub/l2", "-> .."},
                                                 {"through", "-> sub/l2/bin/vesk-zarn"}}));
      // 04755 under umask 027 gives 0750: the setuid bit is dropped and the group and other bits
      // are cut.
      EXPECT_EQ(fs::status(install_dir_ / "bin" / "helper").permissions(),
                fs::perms(0750));  // no setuid
      EXPECT_EQ(fs::status(install_dir_ / "wide").permissions(), fs::perms(0750));
      EXPECT_EQ(fs::status(install_dir_ / "bin" / "vesk-zarn").permissions(), fs::perms(0750));
      continue;
    }
    ASSERT_FALSE(result);
    // Each refusal is an Archive error and happens before anything replaces the bundle.
    EXPECT_EQ(result.error().kind(), Error::Kind::Archive);
    EXPECT_EQ(result.error().text(), c.error);
    EXPECT_EQ(tree(install_dir_), kOldBundle);
    EXPECT_EQ(entries(install_dir_.parent_path()),
              std::set<std::string>{"Zarn"});  // no leftovers beside it
    EXPECT_EQ(entries(dir_.path()), around);
  }
  ::umask(saved_umask);
  // No case wrote through a link or a dot-dot name into the tree the packages were made from.
  EXPECT_EQ(read_whole_file(work / "outside"), "evil");
}

TEST_F(UpdaterTest, GarbageIsNotAPackage) {
  // Bytes that are not a tar.gz fail at reading, with nothing staged beside the bundle.
  auto result = detail::install_package(as_bytes("not a tar.gz"), install_dir_, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), Error::Kind::Archive);
  EXPECT_THAT(result.error().text(), ::testing::StartsWith("the update package cannot be read: "));
  EXPECT_EQ(entries(install_dir_.parent_path()), std::set<std::string>{"Zarn"});
}

// A user who may not write where the application is installed, with no pkexec to ask for
// administrator rights: the move is refused and nothing changes. Runs in a child process that
// gives up root (when the tests run as root), so the file-system permissions apply.
TEST_F(UpdaterTest, MoveRefusedWithoutAdministratorPromptFails) {
  // The package is made before the fork, so the child only installs it.
  const fs::path package = make_update_package(dir_.path(), {{"bin/vesk-zarn", "new"}});
  const auto bytes = as_bytes(read_whole_file(package));
  const fs::path scratch = dir_ / "tmp";
  fs::create_directories(scratch);
  ::chmod(scratch.c_str(), 01777);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod((dir_ / "apps").c_str(), 0755);

  // The child changes its own user or the directory modes and environment; the parent only checks
  // how it exited.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As root, the child drops to uid and gid 65534 so that permissions apply; any other user
    // instead makes apps read-only, which makes the move fail the same way.
    if (geteuid() == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    } else {
      ::chmod((dir_ / "apps").c_str(), 0555);
    }
    ::setenv("PATH", scratch.c_str(), 1);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    // PATH points at the empty scratch directory, so no pkexec is found and the administrator step
    // must fail.
    auto result = detail::install_package(bytes, install_dir_, std::nullopt);
    // Distinct exit codes tell the parent which check failed: 10 for dropping rights, 11 for an
    // unexpected success, 12 for a different error; _exit skips the test framework's exit handlers
    // in the child.
    if (result) _exit(11);
    if (result.error().debug() != "Io(\"Failed to move the new app into place\")") _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::chmod((dir_ / "apps").c_str(), 0755);
  // The bundle keeps the old executable, and the emptied scratch directory shows that nothing the
  // attempt placed under TMPDIR remains.
  EXPECT_EQ(read_whole_file(install_dir_ / "bin" / "vesk-zarn"), "old executable");
  EXPECT_TRUE(fs::is_empty(scratch));  // the extraction was removed
}

// The administrator path: the plain move is refused (the install directory's parent is made
// immutable, which stops root too), so the move goes through `pkexec`, started from the main
// thread. The stand-in pkexec on PATH either refuses, or grants the rights (lifts the flag)
// and runs the command, with a `cp` or `mv` on its PATH that fails part-way in two of the
// cases. The installed bundle belongs to another user and group than the process that
// stages the update; the privileged step gives the new bundle the installed one's owner,
// and a failure at any step leaves the old bundle in place with nothing beside it.
TEST_F(UpdaterTest, RefusedMoveGoesThroughTheAdministratorPrompt) {
  const fs::path apps = install_dir_.parent_path();
  // chattr +i on apps blocks creating or renaming entries in it, even for root, so the plain move
  // fails.
  const std::string lock = "chattr +i '" + apps.string() + "' >/dev/null 2>&1";
  const std::string unlock = "chattr -i '" + apps.string() + "' >/dev/null 2>&1";
  // Locking once and unlocking probes whether this file system supports the flag; without it the
  // test is skipped.
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  ASSERT_EQ(std::system(unlock.c_str()), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "giving the bundle another owner needs root";
  // Any ids other than the test's own; they show that the privileged step gives the new bundle the
  // installed one's owner and group.
  constexpr uid_t kOwner = 4242;
  constexpr gid_t kGroup = 4343;

  const fs::path bin = dir_ / "fake-bin";
  const fs::path scratch = dir_ / "tmp";
  fs::create_directories(scratch);
  // A copy that stops after the first part of the tree, and a move into the bundle's place
  // that fails (the move of the old bundle aside goes through).
  put(dir_ / "faulty-cp" / "cp",
      "#!/bin/sh\nfor a; do last=$a; done\nmkdir -p \"$last/bin\" && echo part > "
      "\"$last/bin/vesk-zarn\"\nexit 1\n");
  // Takes the second-to-last argument as the source and fails only when it ends in /new; any other
  // move runs the real mv, so moving the old bundle aside succeeds.
  put(dir_ / "faulty-mv" / "mv",
      "#!/bin/sh\neval \"src=\\${$(($# - 1))}\"\ncase $src in */new) exit 1;; esac\n"
      "exec /bin/mv \"$@\"\n");
  // The scripts must be executable to be found and run through PATH.
  fs::permissions(dir_ / "faulty-cp" / "cp", fs::perms::owner_all);
  fs::permissions(dir_ / "faulty-mv" / "mv", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved_path = old_path ? old_path : "";
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
  ::setenv("TMPDIR", scratch.c_str(), 1);

  // The endpoint is never queried; start() only provides the running app that reaches the main
  // thread.
  start({server_.url("/unused.json")});
  const auto bytes =
      as_bytes(read_whole_file(make_update_package(dir_.path(), {{"bin/vesk-zarn", "new"}})));
  // Lifts the immutable flag, as granted rights would allow the move, then runs the given command
  // with `path` first on its PATH, so the faulty cp or mv is used in their cases.
  auto granting = [&](const std::string& path) {
    return "#!/bin/sh\nchattr -i '" + apps.string() + "'\nPATH='" + path +
           "':\"$PATH\" exec \"$@\"\n";
  };
  struct Case {
    std::string name;
    std::string pkexec;  // the stand-in's script
    bool installs;
  };
  const std::vector<Case> cases = {
      {"refused", "#!/bin/sh\nexit 126\n", false},
      {"copy fails part-way", granting((dir_ / "faulty-cp").string()), false},
      {"move into place fails", granting((dir_ / "faulty-mv").string()), false},
      {"granted", granting(bin.string()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(bin / "pkexec", c.pkexec);
    fs::permissions(bin / "pkexec", fs::perms::owner_all);
    // Ownership is set again before every case because the previous case may have installed a new
    // tree; lchown changes links themselves, not their targets.
    for (const auto& e : fs::recursive_directory_iterator(install_dir_))
      ASSERT_EQ(::lchown(e.path().c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(::lchown(install_dir_.c_str(), kOwner, kGroup), 0);
    // Locked right before the install and unlocked right after, so only the installation meets the
    // immutable directory.
    ASSERT_EQ(std::system(lock.c_str()), 0);
    auto result = detail::install_package(bytes, install_dir_, runner_->app());
    ASSERT_EQ(std::system(unlock.c_str()), 0);
    if (c.installs) {
      EXPECT_TRUE(result) << result.error().debug();
      EXPECT_EQ(tree(install_dir_), bundle_with({{"bin/vesk-zarn", "new"}}));
      EXPECT_EQ(fs::status(install_dir_ / "bin" / "vesk-zarn").permissions(), fs::perms(0755));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().debug(), "Io(\"Failed to move the new app into place\")");
      EXPECT_EQ(tree(install_dir_), kOldBundle);
    }
    std::vector<fs::path> bundle{install_dir_};
    for (const auto& e : fs::recursive_directory_iterator(install_dir_)) bundle.push_back(e.path());
    // After success and after failure alike, every entry of the bundle and the directory itself
    // keep kOwner and kGroup.
    for (const fs::path& p : bundle) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_uid, kOwner) << p;
      EXPECT_EQ(st.st_gid, kGroup) << p;
    }
    // No copy or moved-aside bundle is left in apps, even when cp or mv fails part-way.
    EXPECT_EQ(entries(apps), std::set<std::string>{"Zarn"});
    EXPECT_TRUE(fs::is_empty(scratch));
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  // TMPDIR is restored only if it was set before, and otherwise removed, so later tests see the
  // environment they started with.
  if (old_tmp) {
    ::setenv("TMPDIR", saved_tmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  auto lines = log_.messages(kLogTarget);
  // Every case, refused ones included, reached the administrator path once.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "app installation needs admin privileges"),
            static_cast<long>(cases.size()));
}

// The prompt is a process of its own: while it is open the event loop goes on, and the
// installation waits for its outcome. The stand-in prompt says that it runs, then blocks
// until the test releases it with an answer.
TEST_F(UpdaterTest, TheAdministratorPromptLeavesTheEventLoopRunning) {
  const fs::path bin = dir_ / "fake-bin";
  const fs::path started = dir_ / "started";
  const fs::path release = dir_ / "release";
  // Opening a FIFO blocks until the other side opens it, so the test and the pkexec script wait on
  // each other at fixed points.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  put(bin / "pkexec", "#!/bin/sh\necho started > '" + started.string() + "'\nread answer < '" +
                          release.string() + "'\n[ \"$answer\" = yes ] || exit 126\nexec \"$@\"\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "";
  ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

  start({server_.url("/unused.json")});
  const fs::path staged = dir_ / "staged";
  put(staged / "bin" / "vesk-zarn", "new");
  put(staged / "vesk-zarn.bundle", "vesk-zarn\n");
  put(staged / "vesk-zarn.manifest", "bin\nbin/vesk-zarn\n");
  // "no" comes first so the bundle is still the old one when it is checked; "yes" then installs
  // the staged tree.
  for (const std::string answer : {"no", "yes"}) {
    SCOPED_TRACE(answer);
    // The move runs on its own thread, because it blocks until pkexec exits.
    auto moved = std::async(std::launch::async, [&] {
      return detail::move_as_administrator(install_dir_, staged, runner_->app());
    });
    std::string said;
    std::getline(std::ifstream(started), said);  // returns once the prompt runs
    EXPECT_EQ(said, "started");

    std::promise<void> ran;
    auto ran_on_main = ran.get_future();
    // A task run on the main thread while the prompt waits shows that the event loop is not held
    // by it.
    EXPECT_TRUE(runner_->app()->run_on_main_thread([&] { ran.set_value(); }));
    // A bound, not a timing: with the main thread held by the prompt this would never end.
    EXPECT_EQ(ran_on_main.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // A zero wait shows the move has not finished while the prompt is still open.
    EXPECT_EQ(moved.wait_for(std::chrono::seconds(0)),
              std::future_status::timeout);  // still waiting

    // Writing the answer unblocks the script's read; "no" exits 126, and "yes" runs the privileged
    // command.
    std::ofstream(release) << answer << "\n";
    auto result = moved.get();
    if (answer == "yes") {
      EXPECT_TRUE(result) << result.error().debug();
      EXPECT_EQ(tree(install_dir_), bundle_with({{"bin/vesk-zarn", "new"}}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().debug(), "Io(\"Failed to move the new app into place\")");
      EXPECT_EQ(tree(install_dir_), kOldBundle);
    }
  }

  // Once the event loop has ended, no prompt is started and the move fails.
  put(bin / "pkexec", "#!/bin/sh\ntouch '" + (dir_ / "prompted").string() + "'\nexec \"$@\"\n");
  // The staged tree is changed so that a move would be visible as "newer" in the bundle.
  put(staged / "bin" / "vesk-zarn", "newer");
  put(staged / "vesk-zarn.bundle", "vesk-zarn\n");
  // The handle is kept from before the stop, so the move is asked of an app whose event loop has
  // ended.
  std::optional<AppHandle> app = runner_->app();
  ASSERT_TRUE(runner_->stop());
  auto after_end = detail::move_as_administrator(install_dir_, staged, app);
  ASSERT_FALSE(after_end);
  EXPECT_EQ(after_end.error().debug(), "Io(\"Failed to move the new app into place\")");
  // No pkexec ran at all, and the bundle still holds "new" from the granted case.
  EXPECT_FALSE(fs::exists(dir_ / "prompted"));
  EXPECT_EQ(read_whole_file(install_dir_ / "bin" / "vesk-zarn"), "new");
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace host::plugins::updater
