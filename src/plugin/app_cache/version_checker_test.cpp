/*
 * Tests VersionChecker against a local HTTP fixture whose routes answer with fixed statuses and
 * bodies, plus one route that streams without end. Each test builds a checker over fixture paths
 * or raw URLs and calls check_updates. It then checks the decoded document, or the error kind and
 * text. When a first endpoint fails, it checks the single warn line logged under the checker's
 * target before the second endpoint's document is returned.
 */
#include "plugin/app_cache/version_checker.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/log.h"
#include "testing/http_fixture.h"

namespace window_manager_plugin::app_cache::version_checker {
namespace {

using testing_support::HttpFixture;
using namespace std::chrono_literals;

// The checker's log target; log.messages(kTarget) keeps only the lines written under it.
constexpr std::string_view kTarget = "window_manager_plugin::app_cache::version_checker";
// A one-byte-per-second floor over one second, so a request that stalls gives up quickly instead
// of holding the test.
const support::http::Options kShortStall{
    .connect_timeout = 5s, .low_speed_limit = 1, .low_speed_time = 1s};

class VersionCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fixture_.server();
    // Registers a route with a fixed answer. Status and body are captured by value because the
    // handler runs after SetUp's locals are gone; an empty body sets no content, as for the 404
    // and 304 routes.
    auto answer = [&s](const std::string& path, int status, const std::string& body) {
      s.Get(path, [status, body](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!body.empty()) res.set_content(body, "application/json");
      });
    };
    answer("/good.json", 200,
           R"({"assetBaseUrls": ["http://x/"], "versions": {"a": "1"}, "extra": 1})");
    // The array form of the document: base URLs first, then the version map.
    answer("/array.json", 200, R"([["http://y/"], {"b": "2"}])");
    answer("/no-urls.json", 200, R"({"versions": {"a": "1"}})");
    answer("/garbage.json", 200, "{not json");
    // A version given as a number, so decoding fails with a type error rather than a syntax error.
    answer("/number.json", 200, R"({"assetBaseUrls": [], "versions": {"a": 1}})");
    answer("/missing.json", 404, "");
    answer("/not-modified.json", 304, "");
    answer("/broken.json", 500, "{}");
    // Valid JSON so far, and never ending: the client hangs up at the size bound.
    s.Get("/endless.json", [this](const httplib::Request&, httplib::Response& res) {
      // The flag lives in a shared_ptr so it persists across calls of the provider. The first call
      // sends the prefix `[["`, which is valid JSON so far, so only the size bound can end the
      // read.
      auto sent = std::make_shared<bool>(false);
      res.set_chunked_content_provider(
          "application/json", [this, sent](size_t, httplib::DataSink& sink) {
            if (!*sent) {
              *sent = true;
              return sink.write("[[\"", 3);
            }
            const std::string piece(64 * 1024, 'x');
            // Returning false ends the stream; checking stopping() lets the server shut down
            // instead of streaming 64 KiB pieces forever.
            return !fixture_.stopping() && sink.write(piece.data(), piece.size());
          });
    });
    // Started only after every route is registered.
    fixture_.start();
  }
  std::shared_ptr<VersionChecker> checker(const std::vector<std::string>& paths) {
    std::vector<std::string> urls;
    // Paths starting with "/" become fixture URLs; anything else, such as the unreachable port-1
    // URL, is used as given.
    for (const auto& p : paths) urls.push_back(p.starts_with("/") ? fixture_.url(p) : p);
    return VersionChecker::create(urls, kShortStall);
  }

  HttpFixture fixture_;
};

TEST_F(VersionCheckerTest, ReadsBothDocumentForms) {
  auto object = checker({"/good.json"})->check_updates();
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->asset_base_urls, std::vector<std::string>{"http://x/"});
  EXPECT_EQ(object->versions, (models::VersionMap{{"a", "1"}}));

  auto array = checker({"/array.json"})->check_updates();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->versions, (models::VersionMap{{"b", "2"}}));
}

TEST_F(VersionCheckerTest, AFailingEndpointIsLoggedAndTheNextOneUsed) {
  struct Case {
    std::string first;
    // The ": " ending marks cases whose tail is the JSON reader's or connection library's own
    // text, so only the prefix is compared.
    std::string error;  // the exact text, or its prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"/missing.json",
       "request to " + fixture_.url("/missing.json") + " failed with status 404 Not Found"},
      {"/not-modified.json",
       "request to " + fixture_.url("/not-modified.json") + " failed with status 304 Not Modified"},
      {"/no-urls.json", "decoding the body of " + fixture_.url("/no-urls.json") +
                            " failed: missing field `assetBaseUrls` at line 1 column 24"},
      {"/garbage.json", "decoding the body of " + fixture_.url("/garbage.json") + " failed: "},
      {"/number.json",
       "decoding the body of " + fixture_.url("/number.json") +
           " failed: invalid type: integer `1`, expected a string at line 1 column 41"},
      {"http://127.0.0.1:1/init.json", "request to http://127.0.0.1:1/init.json failed: "},
      {"/endless.json", "reading the body of " + fixture_.url("/endless.json") +
                            " failed: the body is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    support::log::Capture log;
    // The failing endpoint comes first and the good one second: success with the good document's
    // versions proves the fallback, and exactly one log line proves the failure was reported once.
    auto info = checker({c.first, "/good.json"})->check_updates();
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->versions, (models::VersionMap{{"a", "1"}}));
    auto lines = log.messages(kTarget);
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = "Failed to fetch from " +
                           (c.first.starts_with("/") ? fixture_.url(c.first) : c.first) + ": " +
                           c.error;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(lines[0].starts_with(expected)) << lines[0];
    } else {
      EXPECT_EQ(lines[0], expected);
    }
  }
}

TEST_F(VersionCheckerTest, AllEndpointsFailing) {
  // Both endpoints fail, and the error returned is the last one tried (the 500 of /broken.json),
  // not the first 404.
  auto all = checker({"/missing.json", "/broken.json"})->check_updates();
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().kind(), Error::Kind::Http);
  EXPECT_EQ(all.error().text(), "request to " + fixture_.url("/broken.json") +
                                    " failed with status 500 Internal Server Error");

  // An empty endpoint list fails with DownloadFailed without any request.
  auto none = checker({})->check_updates();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Error::Kind::DownloadFailed);
  EXPECT_EQ(none.error().text(), "Failed to download: All endpoint URLs failed");
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::version_checker
