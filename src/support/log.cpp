// The log's sinks (standard output, the log file, test captures) behind one lock, and the
// line format: "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message" in UTC.
#include "support/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/debug_form.h"
#include "support/sync.h"

namespace support::log {

std::string_view to_string(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "";
}

namespace {

constexpr std::uintmax_t kMaxStartSize = 40000;
constexpr std::string_view kTarget = "support::log";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::info:
      return "INFO";
    default:
      return "DEBUG";
  }
}

// %* : the level in capitals.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto text = level_text(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return f;
}

// Appends formatted lines to a file opened for appending; one write(2) per line.
class FileSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed log write has nowhere to be reported
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

struct Sinks {
  std::shared_ptr<spdlog::sinks::sink> out;
  std::shared_ptr<spdlog::sinks::sink> file;
  std::vector<std::shared_ptr<Capture::Sink>> captures;
};

// Destroyed with the other static objects at exit, once every task has ended: the file
// sink is flushed and closed then.
sync::Mutex<Sinks>& sinks() {
  static sync::Mutex<Sinks> instance([] {
    Sinks s;
    s.out = std::make_shared<spdlog::sinks::stdout_sink_st>();
    s.out->set_formatter(make_formatter());
    return s;
  }());
  return instance;
}

void sink_to(spdlog::sinks::sink& sink, const spdlog::details::log_msg& msg) {
  try {
    sink.log(msg);
  } catch (const std::exception&) {
    // A sink that fails to write loses this line; the others still get it.
  }
}

}  // namespace

struct Capture::Sink {
  std::unique_ptr<spdlog::formatter> formatter = make_formatter();
  std::vector<std::string> lines;  // guarded by the sinks lock
};

Result<void, fs::IoError> init(const std::filesystem::path& dir) {
  TRY(fs::create_dir_all(dir));
  const std::filesystem::path file = dir / "app.log";
  // Only a regular file is written to. A link is not followed (the lines would land in the
  // file it names); a FIFO, device or directory is not opened for writing at all, and
  // O_NONBLOCK keeps one that replaces the file meanwhile from holding the start.
  auto stdout_only = [&](std::string_view why) -> Result<void, fs::IoError> {
    if (auto guard = sinks().lock()) (*guard)->file.reset();
    warn(kTarget, "The log file {} is {}: logging to standard output only",
         debug_quote(file.string()), why);
    return {};
  };
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return stdout_only("not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxStartSize && ::unlink(file.c_str()) != 0)
      return err(fs::IoError::from_errno(errno));
  } else if (errno != ENOENT) {
    return err(fs::IoError::from_errno(errno));
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  if (fd < 0) {
    // Replaced by a link, a FIFO without a reader or a directory since it was looked at.
    if (errno == ELOOP || errno == ENXIO || errno == EISDIR)
      return stdout_only("not a regular file");
    return err(fs::IoError::from_errno(errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return stdout_only("not a regular file");
  }
  auto sink = std::make_shared<FileSink>(fd);
  sink->set_formatter(make_formatter());
  auto guard = sinks().lock();
  if (!guard) return err(fs::IoError::other("log is unusable"));
  (*guard)->file = std::move(sink);
  return {};
}

void write(Level level, std::string_view target, std::string_view message) {
  // Texts from outside reach many lines (names, URLs, error texts); none may reorder how the
  // rest of its line is displayed.
  std::string escaped;
  if (has_bidi_control(message)) {
    escaped = escape_bidi_controls(message);
    message = escaped;
  }
  spdlog::details::log_msg msg(
      spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
      spdlog::string_view_t(message.data(), message.size()));
  auto guard = sinks().lock();
  if (!guard) return;  // cannot happen: nothing throws while the lock is held
  Sinks& s = **guard;
  sink_to(*s.out, msg);
  if (s.file) sink_to(*s.file, msg);
  for (auto& capture : s.captures) {
    spdlog::memory_buf_t buf;
    try {
      capture->formatter->format(msg, buf);
    } catch (const std::exception&) {
      continue;
    }
    std::string line(buf.data(), buf.size());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    capture->lines.push_back(std::move(line));
  }
}

Capture::Capture() : sink_(std::make_shared<Sink>()) {
  auto guard = sinks().lock();
  if (guard) (*guard)->captures.push_back(sink_);
}

Capture::~Capture() {
  auto guard = sinks().lock();
  if (!guard) return;
  auto& captures = (*guard)->captures;
  std::erase(captures, sink_);
}

std::vector<std::string> Capture::lines() const {
  auto guard = sinks().lock();
  if (!guard) return {};
  return sink_->lines;
}

std::vector<std::string> Capture::messages(std::string_view target) const {
  std::string tag = "[" + std::string(target) + "][";
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    // "[date][time][target][LEVEL] message": the target follows the 22 characters of
    // date and time.
    constexpr std::size_t kStamp = 22;
    if (line.size() < kStamp || line.compare(kStamp, tag.size(), tag) != 0) continue;
    auto space = line.find("] ", kStamp + tag.size());
    if (space == std::string::npos) continue;
    out.push_back(line.substr(space + 2));
  }
  return out;
}

}  // namespace support::log
