/*
 * Checks the two texts each error kind gives: its own text, and the text a page receives once it
 * is turned into a host error. Only io, host and window-not-found errors keep a meaningful page
 * text; every other kind reaches the page as "failed to receive message". The second test checks
 * that wrapped causes and payloads stay reachable through accessors.
 */
#include "plugin/window_manager/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace window_manager_plugin::window_manager::error {
namespace {

TEST(Error, TextsAndWhatAPageReceives) {
  struct Case {
    Error error;
    std::string text;
    std::string page_text;
  };
  // The page text of a window-not-found error drops the window name, so "main" reaches the page
  // only as "window not found".
  const Case cases[] = {
      {Error::io(support::fs::IoError::from_errno(ENOENT)),
       "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
      {Error::host(host::Error{"webview refused"}), "webview refused", "webview refused"},
      {Error::json(support::json::Error("invalid UTF-8")), "invalid UTF-8",
       "failed to receive message"},
      {Error::window_not_found("main"), "Window not found: main", "window not found"},
      {Error::tab_not_found("t1"), "Tab not found: t1", "failed to receive message"},
      {Error::window_error("w"), "Window error: w", "failed to receive message"},
      {Error::tab_error("t"), "Tab error: t", "failed to receive message"},
      {Error::state_error("s"), "State error: s", "failed to receive message"},
      {Error::state_file_not_found("/x"), "State file not found: /x", "failed to receive message"},
      {Error::state_file_corrupted("/y"), "State file corrupted: /y", "failed to receive message"},
      {Error::lock_error("tabs"), "Lock error: tabs", "failed to receive message"},
      {Error::empty_snapshot(), "Window snapshot must have at least one tab",
       "failed to receive message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.into_host_error().text(), c.page_text);
  }
}

// io_error and host_error return a pointer to the wrapped cause, or null when the error is of
// another kind; here EACCES comes back as std::errc::permission_denied.
TEST(Error, WrappedErrorsStayReachable) {
  auto io = Error::io(support::fs::IoError::from_errno(EACCES));
  ASSERT_NE(io.io_error(), nullptr);
  EXPECT_EQ(io.io_error()->kind(), std::errc::permission_denied);
  EXPECT_EQ(io.host_error(), nullptr);
  EXPECT_EQ(Error::lock_error("state").payload(), "state");
  EXPECT_EQ(Error::host(host::Error{"x"}).into_host_error(), host::Error{"x"});
}

}  // namespace
}  // namespace window_manager_plugin::window_manager::error
