/*
 * Tests DownloadManager against a local HTTP server whose routes each answer "<prefix>/a/1.zip" in
 * one way: a good ZIP archive, error statuses, an HTML page with status 200, or an empty, cut,
 * stalled or endless body. The fixture builds the archive, registers every route, starts the
 * server and only then creates the manager with short stall bounds. Tests pass lists of base URLs
 * built by bases() to download and then check the returned record or error and which of a/1.zip
 * and a/1.tmp remain on disk.
 */
#include "plugin/app_cache/download_manager.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/zip_writer.h"

namespace window_manager_plugin::app_cache::download_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::file_content;
using testing_support::HttpFixture;
using testing_support::put_file;
using testing_support::TempDir;

// Short stall bounds make the /stall route fail its attempt well before the server's ten-second
// wait ends.
const support::http::Options kShortStall{
    .connect_timeout = 5s, .low_speed_limit = 1, .low_speed_time = 1s};

TEST(ArchiveUrl, TrailingSlashesGoAndNothingIsEncoded) {
  struct Case {
    std::string base, url;
  };
  // An empty base yields a URL that starts with "/"; the check after the table shows that spaces
  // and "?" pass through unchanged.
  const std::vector<Case> cases = {
      {"http://h/x", "http://h/x/a/1.2.3.zip"},
      {"http://h/x/", "http://h/x/a/1.2.3.zip"},
      {"http://h/x///", "http://h/x/a/1.2.3.zip"},
      {"", "/a/1.2.3.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(archive_url(c.base, "a", "1.2.3"), c.url);
  }
  EXPECT_EQ(archive_url("http://h", "a b", "1?x"), "http://h/a b/1?x.zip");
}

class DownloadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ =
        testing_support::make_zip({{.name = "index.html", .data = "<p>hi</p>", .method = 8}});
    auto& s = fixture_.server();
    // Each route answers only "<prefix>/a/1.zip", so a prefix with no route, such as /unrouted,
    // gets the server's own not-found answer.
    auto serve = [this](const std::string& prefix, auto handler) {
      fixture_.server().Get(prefix + "/a/1.zip", handler);
    };
    serve("/good", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive_, "application/zip");
    });
    serve("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    serve("/not-modified",
          [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    serve("/nowhere", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    serve("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<h1>oops</h1>", "text/html");
    });
    serve("/error-page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<h1>Sign in first</h1>", "text/html");  // status 200
    });
    // Status 200 with no body: the stored file is empty and fails the ZIP check.
    serve("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // The provider announces the full archive length, sends only 10 bytes and then returns false,
    // so the body ends short of its stated length.
    serve("/cut", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(archive_.size(), "application/zip",
                               [this](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(archive_.data(), 10);
                                 return false;
                               });
    });
    // One byte is sent, then nothing until the fixture stops or ten seconds pass, so only the
    // client's stall bound can end the attempt.
    serve("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(archive_.size(), "application/zip",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(archive_.data(), 1);
                                 fixture_.wait_or_stop(10s);
                                 return false;
                               });
    });
    // A body without end.
    serve("/endless", [this](const httplib::Request&, httplib::Response& res) {
      // The archive is written again and again until the fixture stops; no length is stated, so
      // only the manager's size bound ends the download.
      res.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink& sink) {
        return !fixture_.stopping() && sink.write(archive_.data(), archive_.size());
      });
    });
    (void)s;
    fixture_.start();
    downloads_ = DownloadManager::create(tmp_ / "appCache", kShortStall);
  }

  std::vector<std::string> bases(std::initializer_list<std::string> prefixes) {
    std::vector<std::string> out;
    // Each base gets a trailing "/", which archive_url strips, so the URLs still carry single
    // slashes.
    for (const auto& p : prefixes) out.push_back(fixture_.url(p) + "/");
    return out;
  }
  fs::path archive() const { return tmp_ / "appCache" / "a" / "1.zip"; }
  fs::path partial() const { return tmp_ / "appCache" / "a" / "1.tmp"; }

  // Members are destroyed in reverse order: the manager first, then the server, and the temporary
  // directory last.
  TempDir tmp_;
  std::string archive_;
  HttpFixture fixture_;
  std::shared_ptr<DownloadManager> downloads_;
};

TEST_F(DownloadManagerTest, FailedAttemptsFallThroughToTheNextBaseUrl) {
  // Every kind of failed attempt is followed by a good one: the archive comes from there.
  for (std::string failing : {"/missing", "/not-modified", "/nowhere", "/broken", "/error-page",
                              "/empty", "/cut", "/stall", "/unrouted"}) {
    SCOPED_TRACE(failing);
    // Each round starts from an empty cache, because an archive already on disk would be returned
    // without trying any URL.
    fs::remove_all(tmp_ / "appCache");
    auto r = downloads_->download("a", "1", bases({failing, "/good"}));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (AppCache{"a", "1", archive()}));
    EXPECT_EQ(file_content(archive()), archive_);
    // Even after /cut left bytes in a/1.tmp, the good attempt reopened that path, emptied it and
    // renamed it, so no partial file remains.
    EXPECT_FALSE(fs::exists(partial()));
  }
}

TEST_F(DownloadManagerTest, EveryAttemptFailingGivesTheLastError) {
  struct Case {
    std::string last;
    std::string text;  // after the URL
  };
  // Each case puts a different status after /broken; only the last attempt's error is returned,
  // and 302 and 304 count as failures like 404.
  const std::vector<Case> cases = {
      {"/missing", " failed with status 404 Not Found"},
      {"/nowhere", " failed with status 302 Found"},
      {"/not-modified", " failed with status 304 Not Modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    auto r = downloads_->download("a", "1", bases({"/broken", c.last}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
    EXPECT_EQ(r.error().text(), "request to " + fixture_.url(c.last) + "/a/1.zip" + c.text);
    EXPECT_FALSE(fs::exists(archive()));
  }
}

TEST_F(DownloadManagerTest, ErrorPageWithStatus200IsNotCached) {
  struct Case {
    std::string path, reason;
  };
  // The body was stored and synced before the ZIP check rejected it: the HTML page has no end of
  // central directory, and the empty body is too short to hold one.
  const std::vector<Case> cases = {
      {"/error-page", "not a zip archive: end of central directory not found"},
      {"/empty", "not a zip archive: file too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = downloads_->download("a", "1", bases({c.path}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Http);
    EXPECT_EQ(r.error().text(),
              "decoding the body of " + fixture_.url(c.path) + "/a/1.zip failed: " + c.reason);
    EXPECT_FALSE(fs::exists(archive()));
  }
}

TEST_F(DownloadManagerTest, CutBodyLeavesThePartialDownloadUntilTheNextDownload) {
  auto r = downloads_->download("a", "1", bases({"/cut"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(r.error().text().starts_with("reading the body of " + fixture_.url("/cut/a/1.zip") +
                                           " failed: "))
      << r.error();
  // A cut body is not removed: only a body over the size bound is, so its 10 bytes stay in the
  // .tmp file.
  EXPECT_EQ(file_content(partial()), archive_.substr(0, 10));
  EXPECT_FALSE(fs::exists(archive()));

  // A 404 leaves the stale partial alone only until the next download removes it.
  ASSERT_FALSE(
      downloads_->download_from_url(fixture_.url("/missing/a/1.zip"), partial()).has_value());
  EXPECT_EQ(file_content(partial()), archive_.substr(0, 10));
  // download unlinks any stale .tmp before its attempts, so the same 404 now leaves nothing.
  ASSERT_FALSE(downloads_->download("a", "1", bases({"/missing"})).has_value());
  EXPECT_FALSE(fs::exists(partial()));
}

// A body over the size bound fails its attempt as soon as the bound is passed; the partial
// file goes with it, and the next base URL is tried.
TEST_F(DownloadManagerTest, BodyOverTheSizeBoundStopsThereAndLeavesNothing) {
  // A bound of 100000 bytes is passed after a few copies of the archive, so the endless body is
  // cut off quickly.
  auto capped = DownloadManager::create(tmp_ / "appCache", kShortStall, 100000);
  auto r = capped->download("a", "1", bases({"/endless"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Http);
  EXPECT_EQ(r.error().text(), "reading the body of " + fixture_.url("/endless/a/1.zip") +
                                  " failed: the body is larger than 100000 bytes");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_FALSE(fs::exists(archive()));

  // The same manager then falls through from /endless to /good and stores the archive.
  auto next = capped->download("a", "1", bases({"/endless", "/good"}));
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(file_content(archive()), archive_);
}

TEST_F(DownloadManagerTest, ArchiveOnDiskIsTakenWithoutARequest) {
  // Whatever lies under the archive name is returned unchecked, and the stale .tmp stays because
  // download returns before unlinking it.
  put_file(archive(), "anything");
  put_file(partial(), "stale");
  auto r = downloads_->download("a", "1", bases({"/good"}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->path, archive());
  EXPECT_EQ(fixture_.requests(), 0);
  EXPECT_EQ(file_content(archive()), "anything");
  EXPECT_EQ(file_content(partial()), "stale");
}

TEST_F(DownloadManagerTest, NoBaseUrlsAndBadSetups) {
  auto none = downloads_->download("a", "1", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), Error::Kind::DownloadFailed);
  // The fallback text for an empty list is prefixed by the DownloadFailed kind's own text.
  EXPECT_EQ(none.error().text(), "Failed to download: Failed to download a/1 from all URLs");
  // The app folder was created with its parents, and goes again with the failure.
  EXPECT_TRUE(fs::is_directory(tmp_ / "appCache"));
  EXPECT_FALSE(fs::exists(tmp_ / "appCache" / "a"));

  // A base that cannot be parsed fails in the HTTP client as an Http error that names the full
  // archive URL.
  auto bad_url = downloads_->download("a", "1", {"http://[::1/"});
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().kind(), Error::Kind::Http);
  EXPECT_TRUE(bad_url.error().text().starts_with("invalid URL `http://[::1/a/1.zip`: "))
      << bad_url.error();

  put_file(tmp_ / "file", "");
  // The cache path is a regular file, so creating the app directory beneath it fails with Io
  // before any request is sent.
  auto blocked =
      DownloadManager::create(tmp_ / "file", kShortStall)->download("a", "1", bases({"/good"}));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), Error::Kind::Io);
  EXPECT_EQ(blocked.error().text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::download_manager
