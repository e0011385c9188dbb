/*
 * Checks the kind, display text and debug text of every way to build the cache error. It also
 * checks that an I/O error passed up by TRY becomes an Io-kind error with its text and wrapped
 * error intact.
 */
#include "plugin/app_cache/error.h"

#include <gtest/gtest.h>

namespace window_manager_plugin::app_cache::error {
namespace {

TEST(CacheErrorTest, TextAndDebugForms) {
  // Each row pairs a built error with its expected kind, text and debug form. The Io and Json rows
  // build the error through the implicit converting constructors.
  struct Case {
    Error error;
    Error::Kind kind;
    const char* text;
    const char* debug;
  } cases[] = {
      {Error::version_not_found("1.2"), Error::Kind::VersionNotFound, "Version not found: 1.2",
       "VersionNotFound(\"1.2\")"},
      {Error::app_not_found("shell"), Error::Kind::AppNotFound, "App not found: shell",
       "AppNotFound(\"shell\")"},
      {Error::download_failed("All endpoint URLs failed"), Error::Kind::DownloadFailed,
       "Failed to download: All endpoint URLs failed",
       "DownloadFailed(\"All endpoint URLs failed\")"},
      {Error::mount_failed("Failed to open archive: x"), Error::Kind::MountFailed,
       "Failed to mount cache: Failed to open archive: x",
       "MountFailed(\"Failed to open archive: x\")"},
      {Error::protocol_error("File not found: index.html"), Error::Kind::ProtocolError,
       "Protocol handler error: File not found: index.html",
       "ProtocolError(\"File not found: index.html\")"},
      {support::fs::IoError::from_errno(ENOENT), Error::Kind::Io,
       "No such file or directory (os error 2)", "Io(\"No such file or directory (os error 2)\")"},
      {support::json::Error("missing field `versions`"), Error::Kind::Json,
       "missing field `versions`", "Json(\"missing field `versions`\")"},
  };
  for (const Case& c : cases) {
    // Labels any failing expectation with the row's text, so the failing case can be found.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// Wrapped errors pass through TRY unchanged in text.
support::Result<int, support::fs::IoError> failing_io() {
  return support::err(support::fs::IoError::other("disk on fire"));
}
// TRY returns early with the IoError, which converts implicitly to an Io-kind Error. Only on
// success would 1 be added.
support::Result<int, Error> caller() { return TRY(failing_io()) + 1; }

TEST(CacheErrorTest, WrappedErrorsConvertImplicitly) {
  auto r = caller();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  EXPECT_EQ(r.error().text(), "disk on fire");
  // The wrapped IoError itself stays reachable, not only its text.
  ASSERT_NE(r.error().io_error(), nullptr);
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::error
