/*
 * Checks the log through a Capture, captured standard output and the written "app.log": the line
 * layout with UTC stamps, directory creation, the size reset done only at init, whole lines under
 * concurrent writers, refusal of any "app.log" that is not a regular file, and escaping of
 * bidirectional controls. The sinks are process-wide, so the file sink set by one test's init
 * stays until a later init replaces or drops it; every test that reads the file calls init itself
 * first. A Capture only collects lines written while it is alive, so each is declared before the
 * writes it checks.
 */
#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "support/fs.h"

#include "testing/temp_dir.h"

namespace support::log {
namespace {

namespace stdfs = std::filesystem;

using testing_support::TempDir;

// "[YYYY-MM-DD][HH:MM:SS]" as a POSIX extended regular expression.
constexpr const char* kStamp = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2}\\]\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]";

// Anchors the stamp pattern at the start of the line; `rest` is a regular expression too, so the
// caller must escape its brackets.
std::string stamped(const std::string& rest) { return std::string("^") + kStamp + rest; }

TEST(Log, LineFormatUsesUtcAndUpperCaseLevels) {
  // A local zone far from UTC, so a local-time stamp would show (POSIX form: needs no
  // zone database).
  struct LocalZone {
    LocalZone() {
      ::setenv("TZ", "XYZ-5:45", 1);
      ::tzset();
    }
    ~LocalZone() {
      ::unsetenv("TZ");
      ::tzset();
    }
  } zone;
  Capture capture;
  std::time_t before = std::time(nullptr);
  error("vesk_zarn", "Failed: {} of {}", 1, "two");
  warn("window_manager_plugin::app_cache::version_manager", "careful");
  // A string_view with no further arguments picks the plain overload, which does no formatting, so
  // the braces reach the line unchanged.
  info("window_manager_plugin", std::string_view("braces {} stay as written"));
  debug("t", "last");
  std::time_t after = std::time(nullptr);

  const std::vector<std::string> rest = {
      "[vesk_zarn][ERROR] Failed: 1 of two",
      "[window_manager_plugin::app_cache::version_manager][WARN] careful",
      "[window_manager_plugin][INFO] braces {} stay as written",
      "[t][DEBUG] last",
  };
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), rest.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_THAT(lines[i], testing::ContainsRegex(stamped("")));
    // The stamp is "[YYYY-MM-DD]" (12 characters) plus "[HH:MM:SS]" (10), so the target starts at
    // index 22.
    constexpr std::size_t kStampLength = 22;
    EXPECT_EQ(lines[i].substr(kStampLength), rest[i]);
    std::tm tm{};
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "[%4d-%2d-%2d][%2d:%2d:%2d]", &tm.tm_year, &tm.tm_mon,
                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
              6);
    // sscanf read the calendar year and the month counted from 1, while std::tm counts years from
    // 1900 and months from 0. timegm reads the fields as UTC, so a stamp written in the local zone
    // set above would fall outside [before, after].
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    std::time_t when = ::timegm(&tm);
    EXPECT_GE(when, before);
    EXPECT_LE(when, after);
  }
  EXPECT_THAT(capture.messages("vesk_zarn"), testing::ElementsAre("Failed: 1 of two"));
}

TEST(Log, InitCreatesTheDirectoryAndWritesFileAndStdout) {
  TempDir t;
  stdfs::path dir = t.path() / "state" / "logs";
  ASSERT_TRUE(init(dir));
  testing::internal::CaptureStdout();
  info("vesk_zarn", "Starting");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::MatchesRegex(stamped("\\[vesk_zarn\\]\\[INFO\\] Starting\n")));
  auto file = fs::read_file(dir / "app.log");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, out);  // same line, no colour codes on either
}

TEST(Log, OversizedFileIsBegunAnewAtInitOnly) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  // 40000 bytes is the largest size kept: only a file strictly larger than the limit is deleted at
  // init.
  for (const Case& c : {Case{40001, false}, Case{40000, true}}) {
    SCOPED_TRACE(c.size);
    TempDir t;
    std::string old(c.size, 'x');
    std::ofstream(t.path() / "app.log", std::ios::binary) << old;
    ASSERT_TRUE(init(t.path()));
    info("vesk_zarn", "after init");
    // Growing past the limit while running does not reset the file.
    std::string big(50000, 'y');
    // This record is written in full, so the size check below counts all 50000 bytes of it.
    info("vesk_zarn", big);
    auto file = *fs::read_file(t.path() / "app.log");
    std::string expected_prefix = c.kept ? old : "";
    EXPECT_EQ(file.substr(0, expected_prefix.size()), expected_prefix);
    std::string rest = file.substr(expected_prefix.size());
    EXPECT_THAT(rest.substr(0, rest.find('\n') + 1),
                testing::MatchesRegex(stamped("\\[vesk_zarn\\]\\[INFO\\] after init\n")));
    // Each line adds 41 bytes besides its message: the 22-character stamp, "[vesk_zarn]" (11),
    // "[INFO]" (6), one space and the line break. Two lines give 2 * 41 plus both message lengths.
    EXPECT_EQ(file.size(),
              expected_prefix.size() + 2 * 41 + std::string("after init").size() + big.size());
  }
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  TempDir t;
  ASSERT_TRUE(init(t.path()));
  Capture capture;
  constexpr int kThreads = 4, kLines = 200;
  {
    // Leaving this block destroys the jthreads, which joins them, so all 800 records are written
    // before the checks below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        for (int n = 0; n < kLines; ++n) debug("worker", "thread {} line {}", i, n);
      });
    }
  }
  auto messages = capture.messages("worker");
  ASSERT_EQ(messages.size(), std::size_t{kThreads * kLines});
  const auto line =
      testing::MatchesRegex(stamped("\\[worker\\]\\[DEBUG\\] thread [0-9] line [0-9]+"));
  std::string file = *fs::read_file(t.path() / "app.log");
  std::istringstream in(file);
  int count = 0;
  // MatchesRegex must match the whole line, so a record split by or merged with another's bytes
  // fails here; the count then shows that none was lost.
  for (std::string l; std::getline(in, l); ++count) ASSERT_THAT(l, line);
  EXPECT_EQ(count, kThreads * kLines);
}

// What stands at "app.log" when it is not a regular file is neither written nor waited for:
// the log goes on to standard output and says why. A FIFO without a reader would block an
// open for writing for good; should that happen, the test opens the reading end itself to
// let the start go on, and fails.
TEST(Log, InitWritesOnlyToARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& log, const stdfs::path& other)> plant;
  };
  const Case cases[] = {
      {"fifo", [](const stdfs::path& log, const stdfs::path&) { ::mkfifo(log.c_str(), 0600); }},
      {"symlink to a file",
       [](const stdfs::path& log, const stdfs::path& other) {
         std::ofstream(other) << "precious\n";
         stdfs::create_symlink(other, log);
       }},
      {"symlink to a large file",  // not deleted through the link either
       [](const stdfs::path& log, const stdfs::path& other) {
         std::ofstream(other) << std::string(50000, 'p');
         stdfs::create_symlink(other, log);
       }},
      {"dangling symlink",
       [](const stdfs::path& log, const stdfs::path& other) { stdfs::create_symlink(other, log); }},
      {"directory",
       [](const stdfs::path& log, const stdfs::path&) { stdfs::create_directory(log); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const stdfs::path log = t.path() / "app.log";
    const stdfs::path other = t.path() / "elsewhere.txt";
    c.plant(log, other);
    const std::string other_before = stdfs::exists(other) ? *fs::read_file(other) : "";
    Capture capture;
    testing::internal::CaptureStdout();
    // init runs on another thread so that a blocking open of a FIFO shows as a timeout instead of
    // hanging the test.
    auto started = std::async(std::launch::async, [&] { return init(t.path()); });
    if (started.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Opening the FIFO's reading end lets a writer's blocked open complete, so init returns and
      // the test can fail rather than wait forever.
      int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
      started.wait();
      if (reader >= 0) ::close(reader);
      testing::internal::GetCapturedStdout();
      FAIL() << "init waited for a reader of the FIFO";
    }
    auto result = started.get();
    info("vesk_zarn", "after init");
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << result.error();
    // Exactly one warning, naming the path in quotes; every planted kind is reported with the same
    // reason.
    EXPECT_THAT(capture.messages("support::log"),
                testing::ElementsAre("The log file \"" + log.string() +
                                     "\" is not a regular file: logging to standard output only"));
    EXPECT_THAT(out, testing::HasSubstr("[support::log][WARN] The log file"));
    EXPECT_THAT(out, testing::HasSubstr("[vesk_zarn][INFO] after init\n"));
    // The file a link points to is neither written nor, when large, deleted, and the planted entry
    // itself stays in place.
    EXPECT_EQ(stdfs::exists(other) ? *fs::read_file(other) : "", other_before);
    EXPECT_FALSE(stdfs::is_regular_file(stdfs::symlink_status(log)));
  }
  // A later init with a regular file writes to it again.
  TempDir t;
  // A fresh directory without "app.log" gets a regular file, so the file sink is set again after
  // the stdout-only cases dropped it.
  ASSERT_TRUE(init(t.path()));
  info("vesk_zarn", "to the file");
  EXPECT_THAT(*fs::read_file(t.path() / "app.log"), testing::HasSubstr("to the file\n"));
}

// Bidirectional controls from outside texts would reverse how the rest of a line is shown:
// every line carries them escaped, in the file as on standard output.
TEST(Log, BidirectionalControlsAreWrittenEscaped) {
  TempDir t;
  ASSERT_TRUE(init(t.path()));
  Capture capture;
  testing::internal::CaptureStdout();
  warn("t", "Failed to fetch from http://x/\u202egnp.exe\u202c: caf\u00e9 \u2066ok\u2069");
  std::string out = testing::internal::GetCapturedStdout();
  const std::string expected =
      "Failed to fetch from http://x/\\u{202e}gnp.exe\\u{202c}: caf\u00e9 \\u{2066}ok\\u{2069}";
  EXPECT_THAT(capture.messages("t"), testing::ElementsAre(expected));
  EXPECT_THAT(out, testing::EndsWith("[t][WARN] " + expected + "\n"));
  EXPECT_THAT(*fs::read_file(t.path() / "app.log"), testing::EndsWith(expected + "\n"));
}

}  // namespace
}  // namespace support::log
