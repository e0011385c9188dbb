// host::Error: the host layer's error, a display text. Page commands answer failures with
// this text unchanged.
#pragma once

#include <string>

namespace host {

struct Error {
  std::string message;
  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace host
