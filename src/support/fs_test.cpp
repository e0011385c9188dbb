/*
 * Tests the file operations, each in a fresh temporary directory, checking both results and the
 * exact error texts. with_umask pins the umask so created modes are predictable, and mode_of reads
 * the permission bits back. The state-file tests build each kind of entry read_state_text must
 * turn away and read them with a 64-byte cap. The last test seeds names that resemble
 * atomic_replace temporaries to see that only exact matches are removed.
 */
#include "support/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace support::fs {
namespace {

namespace stdfs = std::filesystem;

using testing_support::TempDir;

// Writes the bytes through a plain stream, apart from the functions under test.
void write_plain(const stdfs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Masks out the file type so only permission bits are compared.
  return st.st_mode & 0777;
}

// Runs `f` with the process umask set to `mask`, restoring it afterwards.
template <typename F>
void with_umask(mode_t mask, F f) {
  mode_t old = ::umask(mask);
  // An ASSERT inside f only returns from f, so the old umask is still restored.
  f();
  ::umask(old);
}

TEST(Fs, ErrorTexts) {
  EXPECT_EQ(IoError::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(IoError::from_errno(ENOENT).is_not_found());
  auto custom = IoError::custom(std::errc::illegal_byte_sequence, "Invalid app directory name");
  EXPECT_EQ(custom.text(), "Invalid app directory name");
  EXPECT_EQ(custom.kind(), std::errc::illegal_byte_sequence);
  EXPECT_EQ(IoError::other("server said no").text(), "server said no");
}

TEST(Fs, CreateDirAllMakesEveryParentWithUmaskedMode) {
  TempDir t;
  stdfs::path deep = t.path() / "a" / "b" / "c";
  // 0777 less the umask 027 is 0750, for each created parent as well as the leaf.
  with_umask(027, [&] { ASSERT_TRUE(create_dir_all(deep)); });
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_EQ(mode_of(t.path() / "a"), 0750u);
  EXPECT_EQ(mode_of(deep), 0750u);
  // Existing directories are fine; a file in the way is not.
  EXPECT_TRUE(create_dir_all(deep));
  write_plain(t.path() / "file", "x");
  auto r = create_dir_all(t.path() / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "File exists (os error 17)");
  // The recursion reaches the regular file first, and a non-directory there is EEXIST.
  auto below = create_dir_all(t.path() / "file" / "sub");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(), "File exists (os error 17)");
}

TEST(Fs, ReadFileAndText) {
  TempDir t;
  std::string bytes("a\0b\xff", 4);
  write_plain(t.path() / "bin", bytes);
  // read_file keeps the NUL and 0xFF bytes as they are; read_text refuses the 0xFF.
  EXPECT_EQ(*read_file(t.path() / "bin"), bytes);
  auto text = read_text(t.path() / "bin");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "stream did not contain valid UTF-8");
  EXPECT_EQ(text.error().kind(), std::errc::illegal_byte_sequence);

  write_plain(t.path() / "utf8", "{\"a\": \"\xC3\xA9\"}");
  EXPECT_EQ(*read_text(t.path() / "utf8"), "{\"a\": \"\xC3\xA9\"}");

  EXPECT_EQ(read_file(t.path() / "missing").error().text(),
            "No such file or directory (os error 2)");
  // Opening a directory read-only succeeds; the EISDIR comes from reading it.
  EXPECT_EQ(read_file(t.path()).error().text(), "Is a directory (os error 21)");
}

TEST(Fs, AtomicReplaceWritesWholeFileAndLeavesNoTemporary) {
  TempDir t;
  stdfs::path file = t.path() / "window-state.json";
  with_umask(022, [&] { ASSERT_TRUE(atomic_replace(file, "first")); });
  EXPECT_EQ(*read_file(file), "first");
  // 0666 less the umask 022 is 0644.
  EXPECT_EQ(mode_of(file), 0644u);
  ASSERT_TRUE(atomic_replace(file, "second, longer than the first"));
  EXPECT_EQ(*read_file(file), "second, longer than the first");
  ASSERT_TRUE(atomic_replace(file, ""));
  EXPECT_EQ(*read_file(file), "");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(t.path())) ++entries;
  // One entry left means each temporary file was renamed away.
  EXPECT_EQ(entries, 1);

  // The directory is not created.
  auto missing = atomic_replace(t.path() / "gone" / "window-state.json", "x");
  ASSERT_FALSE(missing);
  // The temporary file cannot be created in a missing directory, so its open fails with ENOENT.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(t.path() / "gone"));

  // A directory in the way: the old entry stays and the temporary file is removed.
  stdfs::create_directory(t.path() / "dir");
  auto onto_dir = atomic_replace(t.path() / "dir", "x");
  ASSERT_FALSE(onto_dir);
  // The rename over a directory fails; atomic_replace then unlinks its temporary, leaving only the
  // regular file and the directory.
  EXPECT_EQ(onto_dir.error().text(), "Is a directory (os error 21)");
  EXPECT_TRUE(stdfs::is_directory(t.path() / "dir"));
  entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(t.path())) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST(Fs, RemoveTree) {
  TempDir t;
  stdfs::path root = t.path() / "appCache";
  ASSERT_TRUE(create_dir_all(root / "site"));
  write_plain(root / "site" / "1.0.zip", "zip");
  stdfs::create_directory(t.path() / "outside");
  write_plain(t.path() / "outside" / "keep", "k");
  stdfs::create_directory_symlink(t.path() / "outside", root / "link");
  ASSERT_TRUE(remove_tree(root));
  EXPECT_FALSE(stdfs::exists(root));
  EXPECT_TRUE(stdfs::exists(t.path() / "outside" / "keep"));  // the link was not followed

  auto again = remove_tree(root);
  ASSERT_FALSE(again);
  // The second call finds nothing at root, so lstat fails and the error is of the not-found kind.
  EXPECT_TRUE(again.error().is_not_found());

  write_plain(t.path() / "single", "s");
  ASSERT_TRUE(remove_tree(t.path() / "single"));
  EXPECT_FALSE(stdfs::exists(t.path() / "single"));
}

}  // namespace
}  // namespace support::fs

namespace support::fs {
namespace {

TEST(FsStateText, ReadsOnlyRegularFilesWithinTheCapWithoutBlocking) {
  TempDir dir;
  const stdfs::path regular = dir.path() / "state.json";
  write_plain(regular, "{\"a\": 1}");
  const stdfs::path fifo = dir.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path to_zero = dir.path() / "zero.json";
  stdfs::create_symlink("/dev/zero", to_zero);
  const stdfs::path to_regular = dir.path() / "link.json";
  stdfs::create_symlink(regular, to_regular);
  const stdfs::path directory = dir.path() / "dir.json";
  stdfs::create_directory(directory);
  const stdfs::path big = dir.path() / "big.json";
  write_plain(big, std::string(65, ' '));

  EXPECT_EQ(read_state_text(regular).value(), "{\"a\": 1}");
  // A file of exactly the cap is read; only a larger size fails, as the 64-byte case below shows.
  EXPECT_EQ(read_state_text(big, 65).value(), std::string(65, ' '));

  struct Case {
    const char* name;
    stdfs::path path;
    std::string text;
  };
  // O_NOFOLLOW fails on any link, even one to a regular file, and that failure reads as not a
  // regular file; the FIFO opens at once because of O_NONBLOCK and then fails the regular-file
  // test, as does the device.
  const Case cases[] = {
      {"fifo without a writer", fifo, "not a regular file"},
      {"symlink to /dev/zero", to_zero, "not a regular file"},
      {"symlink to a regular file", to_regular, "not a regular file"},
      {"directory", directory, "Is a directory (os error 21)"},
      {"device", "/dev/zero", "not a regular file"},
      {"one byte over the cap", big, "file is larger than 64 bytes"},
      {"missing", dir.path() / "missing.json", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each read uses a 64-byte cap, so the 65-byte file is one byte over.
    auto read = read_state_text(c.path, 64);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text(), c.text);
  }
}

TEST(FsStateText, InvalidUtf8IsRefused) {
  TempDir dir;
  write_plain(dir.path() / "s.json", "\xff");
  auto read = read_state_text(dir.path() / "s.json");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "stream did not contain valid UTF-8");
}

TEST(FsStaleTemporaries, RemovesOnlyLeftoversOfAtomicWritesOfThatFile) {
  TempDir dir;
  const stdfs::path state = dir.path() / "window-state.json";
  write_plain(state, "{}");
  const char* leftovers[] = {".window-state.json.0123456789abcdef.tmp",
                             ".window-state.json.fedcba9876543210.tmp"};
  // The kept names have upper-case digits, too few digits, no leading dot, another file's name, or
  // an unrelated form.
  const char* kept[] = {".window-state.json.0123456789ABCDEF.tmp",  // not a name we make
                        ".window-state.json.0123.tmp", "window-state.json.0123456789abcdef.tmp",
                        ".app-state.json.0123456789abcdef.tmp", "1.0.tmp"};
  for (const char* name : leftovers) write_plain(dir.path() / name, "x");
  for (const char* name : kept) write_plain(dir.path() / name, "x");

  // Only the two exact names count; the state file itself is untouched.
  EXPECT_EQ(remove_stale_temporaries(state), 2u);
  for (const char* name : leftovers) EXPECT_FALSE(stdfs::exists(dir.path() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(stdfs::exists(dir.path() / name)) << name;
  EXPECT_TRUE(stdfs::exists(state));
  // A directory that cannot be listed gives 0, not an error.
  EXPECT_EQ(remove_stale_temporaries(dir.path() / "missing-dir" / "x.json"), 0u);
}

}  // namespace
}  // namespace support::fs
