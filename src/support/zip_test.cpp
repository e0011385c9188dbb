/*
 * Exercises the ZIP reader against archives written by Info-ZIP zip and Python's zipfile (run
 * through the shell) and by the test writer make_zip, some of them patched byte by byte
 * afterwards. Each test writes its bytes into a fresh temporary directory and opens them through
 * Archive::open. It then compares either the contents gathered by read_everything, which reads
 * every entry both whole and piece by piece and demands the same bytes from both, or the exact
 * error text. The memory tests read the peak resident size from /proc, so they need Linux, and the
 * tests that shell out need zip and python3 to succeed.
 */
#include "support/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "testing/zip_writer.h"

namespace support::zip {
namespace {

namespace fs = std::filesystem;
using testing_support::make_zip;
using testing_support::ZipEntry;
using namespace std::string_view_literals;

// Gives each test its own temporary directory, created in SetUp and removed with everything in it
// in TearDown.
class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why it is handed the string's
    // mutable buffer.
    std::string tmpl = (fs::temp_directory_path() / "zip-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call writes to the same archive.zip in the test's directory.
  Result<Archive, Error> open_bytes(const std::string& bytes) {
    fs::path p = dir_ / "archive.zip";
    testing_support::write_file(p, bytes);
    return open_path(p);
  }
  static Result<Archive, Error> open_path(const fs::path& p) {
    // EXPECT rather than ASSERT, since a fatal gtest assertion can only be used in a function
    // returning void; the descriptor is passed to Archive::open even when it is invalid.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    return Archive::open(fd);
  }
  // A failed ASSERT here returns only from this helper, so the calling test goes on and fails
  // later, typically when it opens the archive.
  static void sh(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Every entry name mapped to its content, read whole; read piece by piece, each entry must
  // give the same.
  static std::map<std::string, std::string> read_everything(const Archive& a) {
    // A std::map keeps the names ordered, so whole results can be compared with EXPECT_EQ against
    // an expected map.
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < a.size(); ++i) {
      auto entry = a.open_entry(i);
      EXPECT_TRUE(entry) << (entry ? "" : entry.error().text);
      // A failing entry is reported and left out of the map, so the caller's comparison also shows
      // it as missing.
      if (!entry) continue;
      auto data = entry->read_all();
      EXPECT_TRUE(data) << a.info(i).name << ": " << (data ? "" : data.error().text);
      if (!data) continue;
      out[a.info(i).name] = *data;
      // The same Entry is read a second time through a reader, to check that both ways give
      // identical bytes.
      auto pieces = read_in_pieces(*entry);
      EXPECT_TRUE(pieces) << a.info(i).name << ": " << (pieces ? "" : pieces.error().text);
      if (pieces) {
        // EXPECT_TRUE on == keeps a mismatch from printing both strings, which may run to
        // megabytes.
        EXPECT_TRUE(pieces->joined == *data) << a.info(i).name;
      }
    }
    return out;
  }

  // What a reader handed out: the pieces joined, and how many non-empty pieces there were.
  struct Pieces {
    std::string joined;
    size_t count = 0;
  };
  // Everything an EntryReader hands out, or its failure (with `handed_out` set to the bytes
  // handed out before it).
  static Result<Pieces, Error> read_in_pieces(const Entry& entry, size_t* handed_out = nullptr) {
    auto reader = TRY(entry.reader());
    return read_in_pieces(reader, handed_out);
  }
  static Result<Pieces, Error> read_in_pieces(EntryReader& reader, size_t* handed_out = nullptr) {
    Pieces out;
    for (;;) {
      auto piece = reader.next();
      // Updated before the failure check, so on a failure it holds exactly the bytes handed out by
      // earlier calls.
      if (handed_out) *handed_out = out.joined.size();
      if (!piece) return err(piece.error());
      // An empty piece marks the end and is not counted.
      if (piece->empty()) return out;
      out.joined += *piece;
      ++out.count;
    }
  }

  fs::path dir_;
};

// Code-like text of exactly `n` bytes, the same for each seed: compressible, but not a single run
// of one byte. Each fragment fits char[8] with its terminator; resize cuts off whatever the last
// fragment ran past `n`.
std::string pseudo_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char words[][8] = {"const ", "let ", "x", "=", "1;\n", "fn(", ")", "{", "}"};
  std::string s;
  while (s.size() < n) s += words[rng() % 9];
  s.resize(n);
  return s;
}

// Little-endian bytes of `v`, `n` bytes long.
std::string le(uint64_t v, int n) {
  std::string s;
  // Low byte first, as ZIP fields are stored; le(0x1234, 2) gives the bytes 0x34 then 0x12.
  for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
  return s;
}

// A ZIP64 end-of-central-directory locator pointing at `record_offset`.
std::string zip64_locator(uint64_t record_offset) {
  // Twenty bytes: the locator signature, the disk holding the ZIP64 record (0), the record's
  // 8-byte offset, and the total disk count (1).
  return le(0x07064b50, 4) + le(0, 4) + le(record_offset, 8) + le(1, 4);
}

// Builds one small tree with zip three times (stored, best deflate, bzip2) and checks that every
// file, empty ones included, and the directory entry read back.
TEST_F(ZipTest, ReadsArchivesMadeByInfoZip) {
  fs::create_directories(dir_ / "site/assets");
  std::map<std::string, std::string> files = {
      {"index.html", "<!doctype html><p>hi</p>\n"},
      {"assets/app.js", pseudo_text(700 * 1024, 1)},
      {"assets/empty.css", ""},
  };
  for (auto& [name, data] : files) testing_support::write_file(dir_ / "site" / name, data);

  struct Case {
    const char* name;
    const char* flags;
    uint16_t method;
  } cases[] = {{"stored", "-0", kMethodStored},
               {"deflate", "-9", kMethodDeflate},
               {"bzip2", "-Z bzip2", kMethodBzip2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path zip = dir_ / (std::string(c.name) + ".zip");
    // zip runs inside site and adds ".", so names are relative, such as "assets/app.js", without a
    // leading "site/".
    sh("cd " + (dir_ / "site").string() + " && zip -q -r " + c.flags + " " + zip.string() + " .");
    auto archive = open_path(zip);
    ASSERT_TRUE(archive) << archive.error().text;
    auto contents = read_everything(*archive);
    // count is checked before operator[], since operator[] would insert an empty value and make
    // the check pass by itself.
    EXPECT_EQ(contents.count("assets/"), 1u);  // directory entries are listed
    EXPECT_EQ(contents["assets/"], "");
    for (auto& [name, data] : files) {
      EXPECT_EQ(contents[name], data) << name;
    }
    auto js = archive->find("assets/app.js");
    ASSERT_TRUE(js);
    EXPECT_EQ(archive->info(*js).method, c.method);
    EXPECT_FALSE(archive->find("Assets/app.js"));  // names are case-sensitive
  }
}

// Python's zipfile writes a bzip2 entry, a deflate entry, an entry forced into ZIP64 records, and
// an entry with a non-ASCII name; all must read back intact.
TEST_F(ZipTest, ReadsArchivesMadeByPythonIncludingZip64) {
  std::string big = pseudo_text(3 * 1024 * 1024, 2);
  testing_support::write_file(dir_ / "big.js", big);
  fs::path zip = dir_ / "py.zip";
  sh("cd " + dir_.string() +
     " && python3 - <<'EOF'\n"
     "import zipfile\n"
     "with zipfile.ZipFile('py.zip', 'w') as z:\n"
     "    z.write('big.js', 'bz/big.js', compress_type=zipfile.ZIP_BZIP2)\n"
     "    z.write('big.js', 'df/big.js', compress_type=zipfile.ZIP_DEFLATED)\n"
     "    with z.open('z64/big.js', 'w', force_zip64=True) as f: "
     "f.write(open('big.js','rb').read())\n"
     "    z.writestr('caf\\u00e9.txt', 'utf8 name')\n"
     "EOF");
  auto archive = open_path(zip);
  ASSERT_TRUE(archive) << archive.error().text;
  auto contents = read_everything(*archive);
  EXPECT_EQ(contents["bz/big.js"], big);
  EXPECT_EQ(contents["df/big.js"], big);
  EXPECT_EQ(contents["z64/big.js"], big);
  EXPECT_EQ(contents["caf\u00e9.txt"], "utf8 name");
}

TEST_F(ZipTest, DecodesNamesAsCodePage437UnlessFlaggedUtf8) {
  // The first name's bytes above 0x7f are read as code page 437; the second, flagged with bit 11
  // (0x0800), is taken as UTF-8 as it stands.
  auto archive = open_bytes(make_zip({
      {.name = "\x81"
               "ber/\xe1.txt",
       .data = "cp437"},
      {.name = "\xc3\xbc"
               "ber.txt",
       .data = "utf8",
       .flags = 0x0800},
      {.name = "/abs.txt", .data = "leading slash"},
  }));
  ASSERT_TRUE(archive) << archive.error().text;
  EXPECT_EQ(archive->info(0).name, "\u00fcber/\u00df.txt");
  EXPECT_EQ(archive->info(1).name, "\u00fcber.txt");
  EXPECT_EQ(archive->info(2).name, "/abs.txt");  // kept as stored; callers decide
  auto utf8 = archive->open_entry("\u00fcber.txt");
  ASSERT_TRUE(utf8);
  EXPECT_EQ(*utf8->read_all(), "utf8");
  // Names are matched exactly, so the leading slash must be given.
  EXPECT_FALSE(archive->open_entry("abs.txt"));
}

// Runs once with classic records and once with ZIP64 records, and includes an empty zstd entry.
TEST_F(ZipTest, ReadsZstdAndZip64Records) {
  std::string text = pseudo_text(200 * 1024, 3);
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    auto archive = open_bytes(make_zip({{.name = "a.js", .data = text, .method = kMethodZstd},
                                        {.name = "b.txt", .data = "bz", .method = kMethodBzip2},
                                        {.name = "empty", .data = "", .method = kMethodZstd}},
                                       {.zip64 = zip64}));
    ASSERT_TRUE(archive) << archive.error().text;
    auto contents = read_everything(*archive);
    EXPECT_EQ(contents["a.js"], text);
    EXPECT_EQ(contents["b.txt"], "bz");
    EXPECT_EQ(contents["empty"], "");
  }
}

// The archives themselves open; only opening the entry fails, with the entry's name and the reason
// in the text.
TEST_F(ZipTest, OpeningEncryptedOrUnknownMethodEntriesFails) {
  testing_support::write_file(dir_ / "secret.txt", "secret");
  // zip -P sets the encryption flag on the entry.
  sh("cd " + dir_.string() + " && zip -q -P pw enc.zip secret.txt");
  sh("cd " + dir_.string() +
     " && python3 -c \"import zipfile; "
     "zipfile.ZipFile('lzma.zip','w',zipfile.ZIP_LZMA).writestr('a.txt','x')\"");
  struct Case {
    const char* file;
    std::string text;
  } cases[] = {{"enc.zip", "entry \"secret.txt\" is encrypted"},
               {"lzma.zip", "entry \"a.txt\" uses unsupported compression method 14"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto archive = open_path(dir_ / c.file);
    ASSERT_TRUE(archive) << archive.error().text;
    auto entry = archive->open_entry(0);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().text, c.text);
  }
}

TEST_F(ZipTest, RejectsFilesThatAreNotArchives) {
  std::string good = make_zip({{.name = "a", .data = "x"}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"empty", "", "not a zip archive: file too short"},
      {"html", std::string(500, 'x') + "<html>error page</html>",
       "not a zip archive: end of central directory not found"},
      {"cut end", good.substr(0, good.size() - 5),
       "not a zip archive: end of central directory not found"},
      {"cut directory", good.substr(0, 40) + good.substr(good.size() - 22),
       "central directory lies outside the archive"},
      {"saturated end record without its ZIP64 record",
       [] {
         // The single entry's comment is the last thing in the central directory, so the locator
         // bytes sit right before the end record.
         std::string s = make_zip({{.name = "a", .data = "x", .comment = zip64_locator(0)}});
         // Offset 8 of the end record, 14 bytes from the end when there is no archive comment: the
         // two 2-byte entry counts. Saturating both makes the reader need the ZIP64 record, and
         // offset 0 holds a local header instead.
         s.replace(s.size() - 14, 4, "\xff\xff\xff\xff");  // both entry counts
         return s;
       }(),
       "zip64 end of central directory not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = open_bytes(c.bytes);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().text, c.text);
  }
  // An entry count the directory does not match is refused, whichever way it is off.
  std::string three = make_zip(
      {{.name = "a", .data = "1"}, {.name = "b", .data = "2"}, {.name = "c", .data = "3"}});
  for (auto [count, text] : std::vector<std::pair<uint16_t, std::string>>{
           {2, "entry count 2 does not match the central directory, which holds 3"},
           {4, "entry count 4 does not match the central directory, which holds 3"},
           {0xffff, "entry count 65535 does not match the central directory, which holds 3"}}) {
    SCOPED_TRACE(count);
    std::string lying = three;
    // Offset 10 of the end record, 12 bytes from the end: the total entry count, low byte first.
    // Even 0xffff, with no locator before the end record, is checked as an ordinary count.
    lying[lying.size() - 12] = char(count & 0xff);
    lying[lying.size() - 11] = char(count >> 8);
    auto archive = open_bytes(lying);
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().text, text);
  }
}

// Resident memory this process has reached since the last reset_peak().
size_t peak_resident_bytes() {
  // VmHWM is the peak resident size in kB; 0 is returned when the line is missing.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // stoull skips the spaces after "VmHWM:" and stops at the space before "kB".
    if (line.rfind("VmHWM:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}
// Writing 5 to clear_refs resets VmHWM to the current resident size, so a later reading shows only
// the growth since.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(ZipTest, ReadsArchivesAsCommonReadersDo) {
  // More than 65535 entries without ZIP64 records: the count is stored cut to 16 bits.
  std::vector<ZipEntry> many;
  // 65539 entries named 0 to 65538; without ZIP64 records their count is stored as 65539 mod 65536
  // = 3, which the reader accepts because the 65539 headers in the directory agree with it modulo
  // 65536.
  for (int i = 0; i < 65536 + 3; ++i) many.push_back({.name = std::to_string(i), .data = ""});
  auto wrapped = open_bytes(make_zip(many));
  ASSERT_TRUE(wrapped) << wrapped.error().text;
  EXPECT_EQ(wrapped->size(), 65539u);
  EXPECT_TRUE(wrapped->find("65538"));

  // Data put before the archive without its offsets being corrected (a self-extracting
  // stub, say), with and without ZIP64 records.
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64);
    std::string archive_bytes =
        make_zip({{.name = "index.html", .data = "<p>hi</p>"},
                  {.name = "app.js", .data = pseudo_text(4000, 5), .method = kMethodDeflate}},
                 {.zip64 = zip64});
    // 1000 bytes of '#' shift the whole archive while its stored offsets still count from its own
    // start, so the reader has to find the shift from where the directory actually lies.
    auto prepended = open_bytes(std::string(1000, '#') + archive_bytes);
    ASSERT_TRUE(prepended) << prepended.error().text;
    auto contents = read_everything(*prepended);
    EXPECT_EQ(contents["index.html"], "<p>hi</p>");
    EXPECT_EQ(contents["app.js"], pseudo_text(4000, 5));
  }
}

TEST_F(ZipTest, ReadsCraftedArchivesAsTheCommonReadersDo) {
  std::string first = make_zip({{.name = "a.txt", .data = "from the first directory"}});
  std::string last = make_zip({{.name = "b.txt", .data = "from the last directory"}});
  // The low byte of the end record's comment length; with no comment bytes present, the declared
  // comment of 10 runs past the file.
  last[last.size() - 2] = 10;  // the comment would run 10 bytes past the end of the file
  struct Case {
    const char* name;
    std::string bytes;
    std::map<std::string, std::string> contents;
  } cases[] = {
      // Info-ZIP unzip, Python's zipfile and bsdtar all read the last directory (unzip warns
      // that the comment is cut short).
      {"last end record's comment runs past the file",
       first + last,
       {{"b.txt", "from the last directory"}}},
      // Bytes that look like a ZIP64 locator just before the end record (here the end of an
      // entry's comment) but point at no ZIP64 record, while no field of the end record is
      // saturated: zipfile and bsdtar read the classic record; so does unzip unless the
      // locator's disk count is 1 (as here).
      {"locator signature pointing at a local header",
       make_zip({{.name = "c.txt", .data = "classic", .comment = zip64_locator(0)}}),
       {{"c.txt", "classic"}}},
      {"locator signature pointing past the file",
       make_zip({{.name = "c.txt", .data = "classic", .comment = zip64_locator(1 << 20)}}),
       {{"c.txt", "classic"}}},
      // A directory holds no data whatever its entry carries: unzip and bsdtar create the
      // directory and write nothing; zipfile extracts it the same way.
      {"directory entries holding data",
       make_zip({{.name = "d/", .data = "stored"},
                 {.name = "e/", .data = "deflated", .method = kMethodDeflate},
                 {.name = "f", .data = "file"}}),
       {{"d/", ""}, {"e/", ""}, {"f", "file"}}},
      // bsdtar reads these as empty files (zipfile too, for the methods it knows); unzip
      // reports the missing data as an error for deflate and bzip2.
      {"empty entries without compressed bytes",
       make_zip({{.name = "deflate", .method = kMethodDeflate, .compressed = ""},
                 {.name = "bzip2", .method = kMethodBzip2, .compressed = ""},
                 {.name = "zstd", .method = kMethodZstd, .compressed = ""}}),
       {{"deflate", ""}, {"bzip2", ""}, {"zstd", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = open_bytes(c.bytes);
    // EXPECT and continue, so one failing case does not hide the others.
    EXPECT_TRUE(archive) << archive.error().text;
    if (!archive) continue;
    EXPECT_EQ(read_everything(*archive), c.contents);
  }
}

TEST_F(ZipTest, FindsUtf8NamesWrittenWithoutTheUtf8Flag) {
  // Info-ZIP's zip on Linux stores the name's UTF-8 bytes without setting the flag, so the
  // name reads as code page 437; the entry is found by either form.
  testing_support::write_file(dir_ / "caf\u00e9.txt", "utf-8 bytes");
  // The name on the command line is UTF-8, which zip stores as bytes with the flag clear.
  sh("cd " + dir_.string() + " && zip -q plain.zip caf\u00e9.txt");
  auto archive = open_path(dir_ / "plain.zip");
  ASSERT_TRUE(archive) << archive.error().text;
  // Confirms that the UTF-8 flag (bit 11) really is clear, so the name is read as code page 437:
  // the two UTF-8 bytes of é become two separate characters.
  ASSERT_EQ(archive->info(0).flags & 0x0800, 0);
  EXPECT_EQ(archive->info(0).name, "caf\u251c\u2310.txt");
  EXPECT_EQ(archive->find("caf\u00e9.txt"), 0u);
  EXPECT_EQ(archive->find("caf\u251c\u2310.txt"), 0u);
  EXPECT_EQ(archive->raw_utf8_name(0), "caf\u00e9.txt"sv);
  auto entry = archive->open_entry("caf\u00e9.txt");
  ASSERT_TRUE(entry) << entry.error().text;
  EXPECT_EQ(*entry->read_all(), "utf-8 bytes");

  // A decoded name is found before stored bytes that spell it; bytes that are not UTF-8 find
  // nothing; an ASCII name has no second form.
  auto mixed = open_bytes(make_zip({
      {.name = "caf\u00e9.txt", .data = "raw"},
      {.name = "caf\u00e9.txt", .data = "flagged", .flags = 0x0800},
      {.name = "\x81"
               "ber.txt",
       .data = "cp437"},
      {.name = "plain.txt", .data = "ascii"},
  }));
  ASSERT_TRUE(mixed) << mixed.error().text;
  // Entry 0's raw bytes also spell this name, but entry 1's decoded name is found first.
  EXPECT_EQ(mixed->find("caf\u00e9.txt"), 1u);
  // A lone byte 0x81 is a UTF-8 continuation byte with no lead byte, so entry 2 has no raw UTF-8
  // form, and only its decoded name finds it.
  EXPECT_EQ(mixed->find("\u00fcber.txt"), 2u);
  EXPECT_FALSE(
      mixed->find("\x81"
                  "ber.txt"));
  EXPECT_EQ(mixed->raw_utf8_name(0), "caf\u00e9.txt"sv);
  EXPECT_EQ(mixed->raw_utf8_name(1), std::nullopt);
  EXPECT_EQ(mixed->raw_utf8_name(2), std::nullopt);
  // An ASCII name decodes to its own bytes, so it has no second form.
  EXPECT_EQ(mixed->raw_utf8_name(3), std::nullopt);
}

TEST_F(ZipTest, DeclaredSizesDoNotDecideMemory) {
  // 1 MiB that does not compress, declaring 1 GiB: read as far as the data goes.
  std::mt19937 rng(6);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = char(rng());
  // The declared size equals the default bound, which refuses only sizes above it, so read_all
  // must decode the real 1 MiB and fail on its length; peak growth stays under 64 MiB, far below
  // the declared 1 GiB.
  auto archive = open_bytes(make_zip({{.name = "f",
                                       .data = noise,
                                       .method = kMethodDeflate,
                                       .uncompressed_size = kDefaultMaxEntrySize}}));
  ASSERT_TRUE(archive) << archive.error().text;
  reset_peak();
  size_t before = peak_resident_bytes();
  // Not checked first, since the entry is known to open; the ASSERT on the read follows.
  auto data = archive->open_entry(0)->read_all();
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().text, "entry data is shorter than its declared size");
  EXPECT_LT(peak_resident_bytes(), before + (64u << 20));

  // A directory claiming 1 GiB (the file is sparse) is refused at its first bad header,
  // without being read whole.
  std::string good = make_zip({{.name = "a", .data = "x"}});
  // No archive comment, so the end record is the last 22 bytes; the one central header is 46 fixed
  // bytes plus the one-byte name "a".
  size_t end_record = good.size() - 22, cd_offset = end_record - (46 + 1);
  fs::path sparse = dir_ / "sparse.zip";
  {
    std::ofstream f(sparse, std::ios::binary);
    // Writes everything before the end record, then seeks to 1 GiB and writes the end record
    // there, leaving a hole that the filesystem need not store.
    f.write(good.data(), std::streamsize(end_record));
    uint64_t claimed_end = uint64_t(1) << 30;
    f.seekp(std::streamoff(claimed_end));
    std::string end = good.substr(end_record);
    // Offset 12 of the end record is the directory size, set so the directory runs from the real
    // header up to 1 GiB. The zeros after that header fail as the next header, so the reader stops
    // after a few bytes.
    uint32_t cd_size = uint32_t(claimed_end - cd_offset);
    for (int i = 0; i < 4; ++i) end[12 + i] = char(cd_size >> (8 * i));
    f.write(end.data(), std::streamsize(end.size()));
  }
  reset_peak();
  before = peak_resident_bytes();
  auto claimed = open_path(sparse);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().text, "invalid central directory header of entry 1");
  EXPECT_LT(peak_resident_bytes(), before + (64u << 20));
}

TEST_F(ZipTest, ReadEntriesHoldNoMoreMemoryThanTheirSize) {
  // Sizes whose last growth step is less than a doubling: a buffer grown by the string's own
  // policy would hold up to twice the entry.
  for (size_t size : {size_t(400) << 10, size_t(600) << 10}) {
    std::string code;
    // Builds code-like lines until the size is reached; resize then cuts the text to exactly 400
    // or 600 KiB.
    while (code.size() < size)
      code += "export const value = " + std::to_string(code.size()) + ";\n";
    code.resize(size);
    // A run of one byte compresses so far that the decoder's room grows in several steps.
    for (const std::string& text : {code, std::string(size, 'a')})
      for (uint16_t method : {kMethodDeflate, kMethodBzip2, kMethodZstd}) {
        auto archive = open_bytes(make_zip({{.name = "f", .data = text, .method = method}}));
        ASSERT_TRUE(archive) << archive.error().text;
        auto data = archive->open_entry(0)->read_all();
        ASSERT_TRUE(data) << data.error().text;
        EXPECT_EQ(*data, text);
        // A capacity of at most one byte past the content shows that the result was not left with
        // a buffer grown by doubling.
        EXPECT_LE(data->capacity(), size + 1) << "method " << method << ", " << size << " bytes";
      }
  }
}

// Each damaged entry "f" sits beside a good entry "ok"; both reads of "f" must fail with the
// expected text, while "ok" still reads.
TEST_F(ZipTest, DamagedEntriesFailWhenReadNotWhenListed) {
  std::string text = pseudo_text(50 * 1024, 4);
  std::string deflated = testing_support::compress(kMethodDeflate, text);
  std::string zstd = testing_support::compress(kMethodZstd, text);
  std::string bz = testing_support::compress(kMethodBzip2, text);
  struct Case {
    const char* name;
    ZipEntry entry;
    std::string text;
    // What a reader fails with, where the whole read's decoder or bound says it otherwise.
    std::string reader_text = "";
  } cases[] = {
      {"bad crc",
       {.name = "f", .data = text, .method = kMethodDeflate, .crc32 = 1},
       "CRC-32 mismatch in entry \"f\""},
      {"stored bad crc",
       {.name = "f", .data = "abc", .crc32 = 7},
       "CRC-32 mismatch in entry \"f\""},
      {"size too small (deflate)",
       {.name = "f", .data = text, .method = kMethodDeflate, .uncompressed_size = 10},
       "entry data is larger than its declared size"},
      {"size too large (deflate)",
       {.name = "f", .data = text, .method = kMethodDeflate, .uncompressed_size = text.size() + 1},
       "entry data is shorter than its declared size"},
      {"implausible size (deflate)",
       {.name = "f",
        .data = text,
        .method = kMethodDeflate,
        .uncompressed_size = uint64_t(1) << 29},
       "entry data is shorter than its declared size"},
      {"bomb (zstd)",
       {.name = "f",
        .data = std::string(1 << 20, 'a'),
        .method = kMethodZstd,
        .uncompressed_size = 1000},
       "entry data is larger than its declared size"},
      {"bomb (bzip2)",
       {.name = "f",
        .data = std::string(1 << 20, 'a'),
        .method = kMethodBzip2,
        .uncompressed_size = 1000},
       "entry data is larger than its declared size"},
      {"truncated deflate",
       {.name = "f",
        .data = text,
        .method = kMethodDeflate,
        .compressed = deflated.substr(0, deflated.size() / 2)},
       "invalid deflate data",
       "entry data is truncated"},
      {"truncated zstd",
       {.name = "f",
        .data = text,
        .method = kMethodZstd,
        .compressed = zstd.substr(0, zstd.size() - 3)},
       "entry data is truncated"},
      {"no compressed bytes for a non-empty entry",
       {.name = "f", .data = text, .method = kMethodZstd, .compressed = ""},
       "entry data is truncated"},
      {"truncated bzip2",
       {.name = "f",
        .data = text,
        .method = kMethodBzip2,
        .compressed = bz.substr(0, bz.size() - 3)},
       "entry data is truncated"},
      {"stored sizes differ",
       {.name = "f", .data = "x", .uncompressed_size = 2},
       "entry \"f\": stored sizes differ"},
      {"garbage zstd",
       {.name = "f", .data = text, .method = kMethodZstd, .compressed = std::string(100, 'z')},
       "invalid zstd data: Unknown frame descriptor"},
      {"over the read bound",
       {.name = "f",
        .data = "x",
        .method = kMethodDeflate,
        .uncompressed_size = kDefaultMaxEntrySize + 1},
       "entry \"f\" is too large to read (1073741825 bytes)",
       "entry data is shorter than its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto archive = open_bytes(make_zip({c.entry, {.name = "ok", .data = "fine"}}));
    ASSERT_TRUE(archive) << archive.error().text;
    auto entry = archive->open_entry(std::string_view("f"));
    ASSERT_TRUE(entry) << entry.error().text;
    auto data = entry->read_all();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().text, c.text);
    // The good entry is index 1, after "f", and reads although the entry before it is damaged.
    EXPECT_EQ(*archive->open_entry(1)->read_all(), "fine");

    // Read piece by piece, the failure comes before the entry reaches its declared size, and
    // stays.
    const std::string& reader_text = c.reader_text.empty() ? c.text : c.reader_text;
    auto reader = entry->reader();
    // Some damage is caught when the reader is created, such as stored sizes that differ or a
    // non-empty entry with no compressed bytes, and then its text must match.
    if (!reader) {
      EXPECT_EQ(reader.error().text, reader_text);
      continue;
    }
    size_t handed_out = 0;
    auto pieces = read_in_pieces(*reader, &handed_out);
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error().text, reader_text);
    // Strictly less than the declared size: the pieces handed out before the failure never reach
    // the entry's full length.
    EXPECT_LT(handed_out, entry->info().uncompressed_size);
    // A failed reader keeps returning the same failure.
    auto again = reader->next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, reader_text);
  }
  // The read bound applies to any declared size above it.
  auto archive = open_bytes(make_zip({{.name = "f", .data = text, .method = kMethodDeflate}}));
  // A 1024-byte bound against the 51200-byte entry; the message gives the declared size.
  auto small = archive->open_entry(0)->read_all(1024);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text, "entry \"f\" is too large to read (51200 bytes)");
}

TEST_F(ZipTest, ReadersHandOutPiecesAndOutliveTheirArchive) {
  const std::string text = pseudo_text(300 * 1024, 7);
  // 2.5 MiB stored, read as views of the mapping; each non-empty case is larger than one 64 KiB
  // piece, hence at least two pieces.
  const std::string stored = pseudo_text(5 * 1024 * 1024 / 2, 8);
  struct Case {
    uint16_t method;
    std::string data;
  } cases[] = {{kMethodStored, stored}, {kMethodDeflate, text}, {kMethodBzip2, text},
               {kMethodZstd, text},     {kMethodDeflate, ""},   {kMethodStored, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "method " << c.method << ", " << c.data.size() << " bytes");
    // The optional lets the reader leave the inner scope in which its archive is destroyed, as
    // EntryReader has no default constructor.
    std::optional<EntryReader> reader;
    {
      auto archive = open_bytes(make_zip({{.name = "f", .data = c.data, .method = c.method}}));
      ASSERT_TRUE(archive) << archive.error().text;
      auto opened = archive->open_entry(0)->reader();
      ASSERT_TRUE(opened) << opened.error().text;
      reader.emplace(std::move(*opened));
    }  // the archive is closed; the reader keeps what it reads from
    EXPECT_EQ(reader->size(), c.data.size());
    auto pieces = read_in_pieces(*reader);
    ASSERT_TRUE(pieces) << pieces.error().text;
    EXPECT_TRUE(pieces->joined == c.data);
    // An empty entry gives no pieces at all, only the empty end.
    EXPECT_EQ(pieces->count >= 2, !c.data.empty()) << pieces->count << " pieces";
    EXPECT_EQ(*reader->next(), "");  // the end stays the end
  }
}

TEST_F(ZipTest, ReadersHoldOnePieceWhateverTheEntrySize) {
  // Built inside a scope, so the 32 MiB string of zeros is freed before the peak is measured.
  std::optional<Result<Archive, Error>> archive;
  {
    std::string zeros(size_t(32) << 20, '\0');
    archive.emplace(open_bytes(make_zip({{.name = "f", .data = zeros, .method = kMethodDeflate}})));
  }
  ASSERT_TRUE(*archive) << (*archive).error().text;
  auto reader = (**archive).open_entry(0)->reader();
  ASSERT_TRUE(reader) << reader.error().text;
  reset_peak();
  size_t before = peak_resident_bytes();
  uint64_t total = 0;
  // Stops on a failure as well as at the end; a failure would then show as a short total.
  for (auto piece = reader->next(); piece && !piece->empty(); piece = reader->next())
    total += piece->size();  // the reader checked the content's CRC-32 at its end
  EXPECT_EQ(total, uint64_t(32) << 20);
  // Peak growth under 8 MiB, a quarter of the content, although the whole entry is decoded.
  EXPECT_LT(peak_resident_bytes(), before + (8u << 20));
}

// Each copy damages the single local header, which starts the file, while the central directory
// stays valid: the archive opens, and only open_entry fails.
TEST_F(ZipTest, InvalidLocalHeadersFailWhenOpened) {
  std::string good = make_zip({{.name = "abc", .data = "x"}});
  std::string bad_sig = good;
  // The first byte of the local header signature.
  bad_sig[0] = 'Q';
  std::string other_name = good;
  // The local header's fixed part is 30 bytes, so offset 30 is the first byte of its name.
  other_name[30] = 'X';  // the local name differs from the directory's
  std::string other_method = good;
  // Offset 8 is the low byte of the local compression method; 8 turns stored into deflate, which
  // no longer matches the directory.
  other_method[8] = 8;
  for (const auto& [bytes, text] : std::vector<std::pair<std::string, std::string>>{
           {bad_sig, "entry \"abc\" has no valid local header"},
           {other_name, "entry \"abc\": local header does not match the central directory"},
           {other_method, "entry \"abc\": local header does not match the central directory"}}) {
    SCOPED_TRACE(text);
    auto archive = open_bytes(bytes);
    ASSERT_TRUE(archive) << archive.error().text;
    auto entry = archive->open_entry(0);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().text, text);
  }
}

}  // namespace
}  // namespace support::zip
