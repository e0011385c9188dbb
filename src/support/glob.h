// Shell-style wildcard patterns for names such as window labels: "*" any run of characters,
// "?" one character, "[a-z]" / "[!a-z]" one character in / not in a set, "\" takes the next
// character literally. Everything else matches itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support::glob {

struct PatternError {
  std::string reason;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// A compiled pattern. An immutable value: copy it freely, use it from any thread.
class Glob {
 public:
  static Result<Glob, PatternError> create(std::string_view pattern);

  // Whether the whole of `text` (UTF-8) matches. Time is at most proportional to the
  // pattern length times the text length; nothing recurses.
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Range {
    char32_t first, last;
  };
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Set };
    static Token of(Kind kind, char32_t literal = 0) {
      Token t;
      t.kind = kind;
      t.literal = literal;
      return t;
    }
    Kind kind = Literal;
    char32_t literal = 0;
    bool negated = false;       // for sets
    std::vector<Range> ranges;  // for sets
  };

  Glob() = default;
  static bool token_matches(const Token& token, char32_t c);

  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace support::glob
