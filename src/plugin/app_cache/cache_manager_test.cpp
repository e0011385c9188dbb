/*
 * Tests the archive cache's index against real directory trees built in a temporary directory:
 * name splitting, what a scan takes as an archive, how create() behaves on a missing or unreadable
 * directory, lookups and additions, pruning with delete_all_except, and removal of partial
 * downloads. Each test writes its files before calling CacheManager::create, because the index is
 * read from disk only then. versions_of flattens the snapshot into sorted "app:version" strings
 * and checks each record's app and path along the way.
 */
#include "plugin/app_cache/cache_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace window_manager_plugin::app_cache::cache_manager {
namespace {

namespace fs = std::filesystem;
using testing_support::put_file;
using testing_support::TempDir;

// "app:version" of every record, sorted (listing order is the file system's).
std::vector<std::string> versions_of(const CacheManager& cache) {
  std::vector<std::string> out;
  for (const auto& [app, records] : cache.snapshot()) {
    for (const auto& r : records) {
      EXPECT_EQ(r.app, app);
      // Every path is rebuilt as <cache dir>/<app>/<version>.zip, so a record found through a
      // directory named like an archive (b/3.0.zip) passes as well.
      EXPECT_EQ(r.path, cache.cache_dir() / app / (r.version + ".zip"));
      out.push_back(app + ":" + r.version);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CacheManager, FileNames) {
  struct Case {
    std::string name, stem, extension;
    bool has_extension;
  };
  // Each row traces split_file_name: "..zip" splits at its last dot into stem "." and extension
  // "zip", ".zip" has its only dot first and so no extension, and "a." sets has_extension with an
  // empty extension, which is how an empty extension differs from none.
  const std::vector<Case> cases = {
      {"1.0.0.zip", "1.0.0", "zip", true}, {".zip", ".zip", "", false},
      {"zip", "zip", "", false},           {"x.tar.zip", "x.tar", "zip", true},
      {"2.0.ZIP", "2.0", "ZIP", true},     {"a.", "a", "", true},
      {"..zip", ".", "zip", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = split_file_name(c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
    EXPECT_EQ(parts.has_extension, c.has_extension);
  }
}

// Only entries one level below the cache directory whose extension is exactly "zip" become
// records: 1.0.tmp, 2.0.ZIP and .zip are skipped, x.tar.zip gives version "x.tar", and "empty"
// holds no archive so it adds no record.
TEST(CacheManager, ScanTakesOnlyZipArchivesOfAppDirectories) {
  TempDir tmp;
  auto dir = tmp / "appCache";
  for (auto name : {"1.0.zip", "1.0.tmp", "2.0.ZIP", ".zip", "x.tar.zip"})
    put_file(dir / "a" / name, "z");
  fs::create_directories(dir / "b" / "3.0.zip");  // a directory named like an archive counts
  fs::create_directories(dir / "empty");
  put_file(dir / "empty" / "readme.txt", "");
  put_file(dir / "9.0.zip", "");  // directly in the cache directory: not an app
  fs::create_directories(tmp / "elsewhere" / "4.0.zip");
  fs::create_directory_symlink(tmp / "elsewhere", dir / "linked");  // links are followed

  auto cache = CacheManager::create(dir);
  ASSERT_TRUE(cache.has_value()) << cache.error();
  EXPECT_THAT(versions_of(**cache),
              ::testing::ElementsAre("a:1.0", "a:x.tar", "b:3.0", "linked:4.0"));
}

TEST(CacheManager, MissingDirectoryGivesEmptyIndexAndCreatesNothing) {
  TempDir tmp;
  auto cache = CacheManager::create(tmp / "appCache");
  ASSERT_TRUE(cache.has_value()) << cache.error();
  EXPECT_TRUE((*cache)->snapshot().empty());
  // create() only reads, so the missing path stays missing.
  EXPECT_FALSE(fs::exists(tmp / "appCache"));
  // Nothing to clean either.
  EXPECT_TRUE((*cache)->cleanup_partial_downloads().has_value());
  EXPECT_FALSE(fs::exists(tmp / "appCache"));
}

TEST(CacheManager, ScanFailures) {
  TempDir tmp;
  {
    SCOPED_TRACE("app directory name not UTF-8");
    auto dir = tmp / "bad-name";
    // put_file makes the parent directories, so the name that is not UTF-8 becomes an app
    // directory inside the cache directory.
    put_file(dir / std::string("caf\xe9") / "1.zip", "");
    auto cache = CacheManager::create(dir);
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().kind(), Error::Kind::Io);
    EXPECT_EQ(cache.error().text(), "Invalid app directory name");
  }
  {
    SCOPED_TRACE("cache directory is a file");
    put_file(tmp / "plain-file", "");
    // A cache path that is a regular file fails instead of counting as missing; the text is the
    // operating system's message for the failed listing.
    auto cache = CacheManager::create(tmp / "plain-file");
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error().kind(), Error::Kind::Io);
    EXPECT_EQ(cache.error().text(), "Not a directory (os error 20)");
  }
}

TEST(CacheManager, LookupsAndAdditions) {
  TempDir tmp;
  auto dir = tmp / "appCache";
  put_file(dir / "a" / "1.0.zip", "");
  auto cache = std::move(*CacheManager::create(dir));

  EXPECT_TRUE(cache->has_version("a", "1.0"));
  // Versions match as whole strings: "1.0" does not answer for "1.0.0".
  EXPECT_FALSE(cache->has_version("a", "1.0.0"));
  EXPECT_FALSE(cache->has_version("b", "1.0"));
  auto found = cache->get_version("a", "1.0");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (AppCache{"a", "1.0", dir / "a" / "1.0.zip"}));

  auto missing = cache->get_version("a", "2.0");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::VersionNotFound);
  EXPECT_EQ(missing.error().text(), "Version not found: a/2.0");

  // A known version is not added twice; a new app gets a list of its own.
  cache->add_version(AppCache{"a", "1.0", dir / "a" / "1.0.zip"});
  cache->add_version(AppCache{"a", "2.0", dir / "a" / "2.0.zip"});
  cache->add_version(AppCache{"b", "1", dir / "b" / "1.zip"});
  auto index = cache->snapshot();
  // Records keep the order they were added in: the scanned 1.0 first, the added 2.0 after it, and
  // the duplicate 1.0 added nothing.
  ASSERT_EQ(index["a"].size(), 2u);
  EXPECT_EQ(index["a"][0].version, "1.0");
  EXPECT_EQ(index["a"][1].version, "2.0");
  ASSERT_EQ(index["b"].size(), 1u);
  EXPECT_TRUE(cache->has_version("b", "1"));  // the index, not the disk, answers
}

TEST(CacheManager, DeleteAllExcept) {
  TempDir tmp;
  auto dir = tmp / "appCache";
  for (auto f : {"a/1.zip", "a/2.zip", "a/3.zip", "b/1.zip"}) put_file(dir / f, "");
  auto cache = std::move(*CacheManager::create(dir));
  fs::remove(dir / "a" / "2.zip");  // the kept record stays even without its file

  // keep names "2" for a, so a's 1 and 3 go; b is not named, so all of its archives go; c is named
  // but has no records, which changes nothing.
  cache->delete_all_except(VersionMap{{"a", "2"}, {"c", "9"}});
  EXPECT_THAT(versions_of(*cache), ::testing::ElementsAre("a:2"));
  EXPECT_FALSE(fs::exists(dir / "a" / "1.zip"));
  EXPECT_FALSE(fs::exists(dir / "a" / "3.zip"));
  EXPECT_FALSE(fs::exists(dir / "b" / "1.zip"));

  put_file(dir / "a" / "2.zip", "");
  // An empty map keeps nothing: the recreated a/2.zip is removed with its record, and no app is
  // left in the snapshot.
  cache->delete_all_except({});
  EXPECT_TRUE(cache->snapshot().empty());
  EXPECT_FALSE(fs::exists(dir / "a" / "2.zip"));
}

TEST(CacheManager, CleanupRemovesOnlyPartialDownloadsInAppDirectories) {
  TempDir tmp;
  auto dir = tmp / "appCache";
  // Only entries inside app directories whose extension is exactly "tmp" go: "a/.tmp" has no
  // extension, "a/2.TMP" differs in case, and "top.tmp" sits directly in the cache directory.
  for (auto f :
       {"a/1.0.tmp", "a/x.y.tmp", "a/.tmp", "a/1.0.zip", "a/2.TMP", "b/3.tmp", "top.tmp"}) {
    put_file(dir / f, "");
  }
  auto cache = std::move(*CacheManager::create(dir));
  ASSERT_TRUE(cache->cleanup_partial_downloads().has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ::testing::ElementsAre("a/.tmp", "a/1.0.zip", "a/2.TMP", "top.tmp"));
  // The cleanup leaves the index as it was; no .tmp file was ever a record.
  EXPECT_THAT(versions_of(*cache), ::testing::ElementsAre("a:1.0"));
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::cache_manager
