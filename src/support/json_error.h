// The error of JSON reading, parsing and writing, on its own: headers whose error types wrap
// it include this instead of the whole JSON reader (support/json.h).
// A plain value: thread-compatible, copy it freely.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace support::json {

// A place in parsed text, both 1-based except column 0 for "before the first character of
// the line" (used for faults at the end of the text).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// A reading, parsing or writing failure. text() is the message shown to users and logs.
class Error {
 public:
  explicit Error(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}

  // The full text: the message, plus " at line L column C" when the fault has a position.
  std::string text() const;
  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

 private:
  std::string message_;
  std::optional<Position> position_;
};

}  // namespace support::json
