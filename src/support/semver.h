// Semantic versions ("0.84.0-rc.1+build.5"): parsing, canonical text and precedence.
// Versions order by major, minor and patch numerically, then by pre-release (a version
// without one is greater), then by build metadata as the last tie-break (compared like
// pre-release identifiers; none is less than any), so 0.84.0+1 > 0.84.0.
// Thread-compatible plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support::semver {

// Why a text is not a semantic version, e.g. "invalid leading zero in minor version number".
struct Error {
  std::string reason;

  const std::string& text() const { return reason; }
  // Debug form: Error("reason").
  std::string debug() const;
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.reason; }
};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, e.g. {"rc", "1"}
  std::vector<std::string> build;  // build metadata identifiers, e.g. {"build", "5"}

  // Canonical text: "major.minor.patch", then "-" and the pre-release identifiers joined by
  // ".", then "+" and the build identifiers joined by ".".
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
  friend std::ostream& operator<<(std::ostream& os, const Version& v) {
    return os << v.to_string();
  }
};

// Parses the whole text. Numbers have no leading zeros and fit in 64 bits; identifiers are
// non-empty runs of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zeros. A
// leading "v" is an error (callers that accept it strip it first).
Result<Version, Error> parse(std::string_view text);

}  // namespace support::semver
