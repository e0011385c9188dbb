#include "support/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/fs.h"

namespace support::log {
namespace {

namespace stdfs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "vz-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { stdfs::remove_all(path_); }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

const std::regex kStamp(R"(^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\])");

TEST(Log, LineFormatUsesUtcAndUpperCaseLevels) {
  // A local zone far from UTC, so a local-time stamp would show.
  ::setenv("TZ", "XYZ-5:45", 1);  // POSIX form: needs no zone database
  ::tzset();
  Capture capture;
  std::time_t before = std::time(nullptr);
  error("vesk_zarn", "Failed: {} of {}", 1, "two");
  warn("window_manager_plugin::app_cache::version_manager", "careful");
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
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, kStamp));
    EXPECT_EQ(lines[i].substr(m.length()), rest[i]);
    std::tm tm{};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    std::time_t stamped = ::timegm(&tm);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
  }
  EXPECT_THAT(capture.messages("vesk_zarn"), testing::ElementsAre("Failed: 1 of two"));
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Log, InitCreatesTheDirectoryAndWritesFileAndStdout) {
  TempDir t;
  stdfs::path dir = t.path() / "state" / "logs";
  ASSERT_TRUE(init(dir));
  testing::internal::CaptureStdout();
  info("vesk_zarn", "Starting");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\[[-0-9]{10}\]\[[:0-9]{8}\]\[vesk_zarn\]\[INFO\] Starting\n$)")))
      << out;
  auto file = fs::read_file(dir / "app.log");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, out);  // same line, no colour codes on either
}

TEST(Log, OversizedFileIsBegunAnewAtInitOnly) {
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case& c : {Case{40001, false}, Case{40000, true}}) {
    SCOPED_TRACE(c.size);
    TempDir t;
    std::string old(c.size, 'x');
    std::ofstream(t.path() / "app.log", std::ios::binary) << old;
    ASSERT_TRUE(init(t.path()));
    info("vesk_zarn", "after init");
    // Growing past the limit while running does not reset the file.
    std::string big(50000, 'y');
    info("vesk_zarn", big);
    auto file = *fs::read_file(t.path() / "app.log");
    std::string expected_prefix = c.kept ? old : "";
    EXPECT_EQ(file.substr(0, expected_prefix.size()), expected_prefix);
    std::string rest = file.substr(expected_prefix.size());
    EXPECT_TRUE(std::regex_search(rest, std::regex(R"(^\[[^\]]+\]\[[^\]]+\]\[vesk_zarn\]\[INFO\] after init\n)"))) << rest.substr(0, 80);
    EXPECT_EQ(file.size(), expected_prefix.size() + 2 * 41 + std::string("after init").size() + big.size());
  }
}

TEST(Log, ConcurrentWritersProduceWholeLines) {
  TempDir t;
  ASSERT_TRUE(init(t.path()));
  Capture capture;
  constexpr int kThreads = 4, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([i] {
        for (int n = 0; n < kLines; ++n) debug("worker", "thread {} line {}", i, n);
      });
    }
  }
  auto messages = capture.messages("worker");
  ASSERT_EQ(messages.size(), std::size_t{kThreads * kLines});
  std::regex line(R"(^\[[-0-9]{10}\]\[[:0-9]{8}\]\[worker\]\[DEBUG\] thread \d line \d+$)");
  std::string file = *fs::read_file(t.path() / "app.log");
  std::istringstream in(file);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace support::log
