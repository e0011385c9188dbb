/*
 * Checks content_type and media_type on names that exercise case folding, the last-dot rule and
 * the fallback for unknown or missing extensions.
 */
#include "support/mime.h"

#include <gtest/gtest.h>

namespace support::mime {
namespace {

TEST(ContentTypeTest, ExtensionAfterTheLastDotLowercased) {
  // The last four names have no known extension after their last dot: none at all, a dot inside a
  // directory name, an empty extension, and a known-looking inner one.
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.HTM", "text/html; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"f.eot", "application/vnd.ms-fontobject"},
      {"x.svg", "image/svg+xml"},
      {"x.ico", "image/x-icon"},
      {"m.wasm", "application/wasm"},
      {"d.xml", "application/xml; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"v1.2/LICENSE", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type(c.name), c.type) << c.name;
}

TEST(MediaTypeTest, TheContentTypeWithoutItsCharset) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html"},
      {"app.JS", "application/javascript"},
      {"logo.png", "image/png"},
      {"data.json", "application/json"},
      {"no-extension", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(media_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace support::mime
