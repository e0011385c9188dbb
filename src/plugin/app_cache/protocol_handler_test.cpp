/*
 * Tests ProtocolHandler against real archives. Some are made with the zip tool or Python's
 * zipfile, others with make_zip, which writes entries with chosen CRCs, sizes, methods and names.
 * Each test runs in a fresh temporary directory made by mkdtemp and removed in TearDown, with a
 * fresh store. read_to_end flattens both File forms into a string, so content can be compared
 * whatever form get_file chose. The cases cover lookups, the whole-or-reader threshold, readers
 * outliving remounts, the raw UTF-8 name fallback and failed mounts.
 */
#include "plugin/app_cache/protocol_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/zip_writer.h"

namespace window_manager_plugin::app_cache::protocol_handler {
namespace {

namespace fs = std::filesystem;
using testing_support::make_zip;
using testing_support::write_file;

// The content of a file as get_file gives it, read to its end; the failure of a reader read
// to its end as its text.
support::Result<std::string, std::string> read_to_end(support::Result<File, error::Error> file) {
  // A failure from get_file comes back as the cache error's text, prefix included.
  if (!file) return support::err(file.error().text());
  if (auto* bytes = std::get_if<std::string>(&*file)) return std::move(*bytes);
  auto& reader = std::get<support::zip::EntryReader>(*file);
  std::string out;
  for (;;) {
    // An empty piece marks the end. An error, such as a CRC-32 mismatch found at the end, comes
    // back as the zip error's bare text.
    auto piece = reader.next();
    if (!piece) return support::err(piece.error().text);
    if (piece->empty()) return out;
    out += *piece;
  }
}

class ProtocolHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why tmpl is passed as
    // writable data.
    std::string tmpl = (fs::temp_directory_path() / "store-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes to "<dir>/<app>.zip" and names them as version "1.0". A later call for the
  // same app overwrites that file.
  models::AppCache archive(const std::string& app, const std::string& bytes) {
    fs::path path = dir_ / (app + ".zip");
    write_file(path, bytes);
    return {app, "1.0", path};
  }
  // A failed ASSERT in this void helper returns only from the helper. The calling test goes on
  // running.
  static void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  fs::path dir_;
  ProtocolHandler store_;
};

TEST_F(ProtocolHandlerTest, MountsAnArchiveMadeByZipAndReadsItsFiles) {
  fs::create_directories(dir_ / "site/js");
  write_file(dir_ / "site/index.html", "<p>home</p>");
  write_file(dir_ / "site/js/app.js", "console.log(1);");
  // zip runs inside site/, so entry names carry no "site/" prefix. zip -r also stores the
  // directory entry "js/".
  sh("cd " + (dir_ / "site").string() + " && zip -q -r ../shell.zip .");
  ASSERT_TRUE(store_.mount_cache({"shell", "2.1", dir_ / "shell.zip"}));

  const MountedApp& mounted = store_.apps().at("shell");
  EXPECT_EQ(mounted.cache, (models::AppCache{"shell", "2.1", dir_ / "shell.zip"}));
  EXPECT_EQ(mounted.files, (std::unordered_set<std::string>{"index.html", "js/", "js/app.js"}));
  EXPECT_EQ(read_to_end(store_.get_file("shell", "js/app.js")), "console.log(1);");
  // The three leading slashes are stripped, so the path matches "index.html".
  EXPECT_EQ(read_to_end(store_.get_file("shell", "///index.html")), "<p>home</p>");
  // A directory entry is served as empty content.
  EXPECT_EQ(read_to_end(store_.get_file("shell", "js/")), "");

  // Still served after the archive file is deleted: the open file stays readable.
  fs::remove(dir_ / "shell.zip");
  EXPECT_EQ(read_to_end(store_.get_file("shell", "js/app.js")), "console.log(1);");

  // Lookup is exact and case-sensitive, and "js" does not match the directory entry "js/". Error
  // texts repeat the path as it was asked, leading "/" included.
  struct Case {
    const char* app;
    const char* path;
    error::Error::Kind kind;
    const char* text;
  } cases[] = {
      {"other", "index.html", error::Error::Kind::AppNotFound, "App not found: other"},
      {"shell", "/js/App.js", error::Error::Kind::ProtocolError,
       "Protocol handler error: File not found: /js/App.js"},
      {"shell", "js", error::Error::Kind::ProtocolError,
       "Protocol handler error: File not found: js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = store_.get_file(c.app, c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().kind(), c.kind);
    EXPECT_EQ(file.error().text(), c.text);
  }
}

TEST_F(ProtocolHandlerTest, EntriesThatCannotBeHadFailOnlyWhenRead) {
  // Mounting reads only headers, so it succeeds even though bad.js has a wrong CRC-32 and sizes.js
  // declares 7 bytes while holding 6. Those faults surface only when the entry is read.
  ASSERT_TRUE(store_.mount_cache(
      archive("app", make_zip({{.name = "bad.js", .data = "payload", .method = 8, .crc32 = 42},
                               {.name = "/abs.js", .data = "absolute"},
                               {.name = "sizes.js", .data = "stored", .uncompressed_size = 7},
                               {.name = "ok.js", .data = "fine", .method = 93}}))));
  EXPECT_TRUE(store_.apps().at("app").files.contains("abs.js"));
  EXPECT_EQ(read_to_end(store_.get_file("app", "ok.js")), "fine");

  auto bad = store_.get_file("app", "bad.js");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "Protocol handler error: Failed to read file: CRC-32 mismatch in entry \"bad.js\"");
  auto sizes = store_.get_file("app", "sizes.js");
  ASSERT_FALSE(sizes);
  EXPECT_EQ(sizes.error().text(),
            "Protocol handler error: Failed to read file: entry \"sizes.js\": stored sizes differ");
  // Listed without its "/", but the archive's index only knows the stored name.
  auto abs = store_.get_file("app", "abs.js");
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().text(), "Protocol handler error: File not found in archive: abs.js");
}

// Entries up to kMaxWholeEntry come whole, checked before they are answered; larger ones come
// as readers, which check them as they end, and which go on reading after the app was
// mounted again.
TEST_F(ProtocolHandlerTest, LargeEntriesComeAsReadersThatOutliveTheirMount) {
  // whole sits exactly at the threshold and large one byte above it, so they test both sides of
  // the strict comparison.
  std::string whole(kMaxWholeEntry, 'w'), large(kMaxWholeEntry + 1, 'l');
  ASSERT_TRUE(
      store_.mount_cache(archive("app", make_zip({{.name = "whole.bin", .data = whole, .method = 8},
                                                  {.name = "large.bin", .data = large, .method = 8},
                                                  {.name = "large-stored.bin", .data = large}}))));
  auto small = store_.get_file("app", "whole.bin");
  ASSERT_TRUE(small);
  EXPECT_TRUE(std::holds_alternative<std::string>(*small));
  EXPECT_TRUE(read_to_end(std::move(small)) == whole);
  // An entry over the threshold that is stored without compression also reads through a reader.
  auto stored = read_to_end(store_.get_file("app", "large-stored.bin"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(*stored == large);

  // The reader is taken before the remount. It keeps the old archive's mapping, so it reads the
  // full content after "app" points at app-2.zip.
  auto reader = store_.get_file("app", "large.bin");
  ASSERT_TRUE(reader);
  EXPECT_TRUE(std::holds_alternative<support::zip::EntryReader>(*reader));
  // A new version is a new file, as the cache writes it.
  write_file(dir_ / "app-2.zip", make_zip({{.name = "index.html", .data = "v2"}}));
  ASSERT_TRUE(store_.mount_cache({"app", "2.0", dir_ / "app-2.zip"}));
  auto read = read_to_end(std::move(reader));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == large);

  // A damaged large entry mounts and is opened without error. Its CRC-32 fails only when the
  // reader reaches the end, and that text has no "Protocol handler error:" prefix.
  ASSERT_TRUE(store_.mount_cache(
      archive("old", make_zip({{.name = "damaged.bin", .data = large, .method = 8, .crc32 = 9}}))));
  auto damaged = store_.get_file("old", "damaged.bin");
  ASSERT_TRUE(damaged) << damaged.error().text();
  auto failed = read_to_end(std::move(damaged));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "CRC-32 mismatch in entry \"damaged.bin\"");
}

// Even when a directory entry holds bytes, it reads as empty content.
TEST_F(ProtocolHandlerTest, DirectoryEntriesHoldingDataAreNotServedAsFiles) {
  ASSERT_TRUE(store_.mount_cache(
      archive("app", make_zip({{.name = "stored/", .data = "stored"},
                               {.name = "deflated/", .data = "deflated", .method = 8}}))));
  EXPECT_EQ(read_to_end(store_.get_file("app", "stored/")), "");
  EXPECT_EQ(read_to_end(store_.get_file("app", "deflated/")), "");
}

TEST_F(ProtocolHandlerTest, FindsUtf8NamesStoredWithoutTheUtf8FlagByTheDecodedPath) {
  // zip stores the name's UTF-8 bytes without the flag: the name reads as code page 437, and
  // a browser asks for the UTF-8 bytes percent-encoded.
  write_file(dir_ / "caf\u00e9.txt", "coffee");
  write_file(dir_ / "a b.txt", "blank");
  // zip stores the UTF-8 bytes of the name without the UTF-8 flag. The set then holds the code
  // page 437 reading shown below.
  sh("cd " + dir_.string() + " && zip -q plain.zip caf\u00e9.txt 'a b.txt'");
  ASSERT_TRUE(store_.mount_cache({"app", "1", dir_ / "plain.zip"}));
  EXPECT_EQ(store_.apps().at("app").files,
            (std::unordered_set<std::string>{"caf\u251c\u2310.txt", "a b.txt"}));
  // All four spellings find the entry: escapes with upper or lower case hex digits, a leading
  // slash, the raw UTF-8 name, and the set's own name, which is a direct hit.
  for (const char* path :
       {"caf%C3%A9.txt", "/caf%c3%a9.txt", "caf\u00e9.txt", "caf\u251c\u2310.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_to_end(store_.get_file("app", path)), "coffee");
  }
  // Only such names: other escapes are not decoded, and a stray or broken one matches nothing.
  for (const char* path : {"a%20b.txt", "caf%C3.txt", "caf%C3%A9", "caf%e9.txt"}) {
    SCOPED_TRACE(path);
    auto file = store_.get_file("app", path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().text(), std::string("Protocol handler error: File not found: ") + path);
  }
}

TEST_F(ProtocolHandlerTest, FailedMountsLeaveTheAppUnmounted) {
  write_file(dir_ / "secret.txt", "s");
  // -P writes the entry encrypted, which mounting must reject.
  sh("cd " + dir_.string() + " && zip -q -P pw enc.zip secret.txt");
  sh("cd " + dir_.string() +
     " && python3 -c \"import zipfile; "
     "zipfile.ZipFile('lzma.zip','w',zipfile.ZIP_LZMA).writestr('a.js','x')\"");
  // An HTML page saved as .zip has no end-of-central-directory record.
  write_file(dir_ / "page.zip", "<html>Service unavailable</html>");

  struct Case {
    fs::path path;
    const char* text;
  } cases[] = {
      {dir_ / "missing.zip",
       "Failed to mount cache: Failed to open archive: No such file or directory (os error 2)"},
      {dir_ / "page.zip",
       "Failed to mount cache: Failed to read zip archive: not a zip archive: end of central "
       "directory not found"},
      {dir_ / "enc.zip",
       "Failed to mount cache: Failed to read archive index: entry \"secret.txt\" is encrypted"},
      {dir_ / "lzma.zip",
       "Failed to mount cache: Failed to read archive index: entry \"a.js\" uses unsupported "
       "compression method 14"},
  };
  // Each iteration mounts "app" and "keep" again. It then checks that the failed remount removed
  // "app" and left "keep" serving.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A working mount first: the failing one must remove it.
    ASSERT_TRUE(
        store_.mount_cache(archive("app", make_zip({{.name = "index.html", .data = "v1"}}))));
    ASSERT_TRUE(
        store_.mount_cache(archive("keep", make_zip({{.name = "index.html", .data = "k"}}))));
    auto mounted = store_.mount_cache({"app", "2.0", c.path});
    ASSERT_FALSE(mounted);
    EXPECT_EQ(mounted.error().kind(), error::Error::Kind::MountFailed);
    EXPECT_EQ(mounted.error().text(), c.text);
    EXPECT_FALSE(store_.apps().contains("app"));
    EXPECT_EQ(read_to_end(store_.get_file("keep", "index.html")), "k");
  }
}

TEST_F(ProtocolHandlerTest, EmptyArchiveMountsWithNoFiles) {
  // An archive with no entries mounts fine. Any request then misses both the set and the UTF-8
  // fallback, giving "File not found".
  ASSERT_TRUE(store_.mount_cache(archive("empty", make_zip({}))));
  EXPECT_TRUE(store_.apps().at("empty").files.empty());
  auto file = store_.get_file("empty", "index.html");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "Protocol handler error: File not found: index.html");
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::protocol_handler
