// The program's log: records with a level and a target (the module path of the code that
// writes them), written to standard output and, after init(), to "app.log" in the log
// directory. A line reads "[2026-12-16][13:05:14][target][INFO] message" (UTC time).
// Before init() records go to standard output only.
// Thread-safe: any thread may log, init and capture.
#pragma once

#include <fmt/format.h>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fs.h"
#include "support/result.h"

namespace support::log {

enum class Level { Error, Warn, Info, Debug };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view to_string(Level level);

// Creates `dir` with all missing parents (mode 0o777) and starts writing to "app.log"
// there, appending. When the file is larger than 40000 bytes at this moment it is deleted
// and begun anew; its size is not looked at again. A second call moves the file output to
// the new directory. "app.log" must be a regular file: a symbolic link, FIFO, device or
// directory there is neither followed nor opened for writing; the log then goes to standard
// output only and says so in a warning, and init succeeds. Fails when the directory cannot
// be created or the file cannot be opened.
Result<void, fs::IoError> init(const std::filesystem::path& dir);

// Writes one record at `level` (the lowest level written is debug, so every record is
// written). Bidirectional controls in `message` are written escaped, as \u{202e}.
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}
inline void warn(std::string_view target, std::string_view message) {
  write(Level::Warn, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}
inline void debug(std::string_view target, std::string_view message) {
  write(Level::Debug, target, message);
}

// fmt-style forms: log::info(target, "Listening on port {}", port).
template <typename... Args>
requires(sizeof...(Args) > 0) void error(std::string_view target, fmt::format_string<Args...> f,
                                         Args&&... args) {
  write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
requires(sizeof...(Args) > 0) void warn(std::string_view target, fmt::format_string<Args...> f,
                                        Args&&... args) {
  write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
requires(sizeof...(Args) > 0) void info(std::string_view target, fmt::format_string<Args...> f,
                                        Args&&... args) {
  write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
requires(sizeof...(Args) > 0) void debug(std::string_view target, fmt::format_string<Args...> f,
                                         Args&&... args) {
  write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

// While alive, collects every line written (from any thread), formatted as in the file and
// without the line break. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The lines collected so far, oldest first.
  std::vector<std::string> lines() const;
  // The messages (the text after "] ") of the lines with this target, oldest first.
  std::vector<std::string> messages(std::string_view target) const;

  struct Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace support::log
