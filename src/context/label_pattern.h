// Glob patterns over window and web view labels, as the access table names them: "*" matches
// any run of characters ("/" and a leading "." included), "?" any one character, "[...]" one
// character of a set ("[!...]" outside it, "a-z" ranges), "\" (outside a set) takes the next
// character literally. Matching is case-sensitive and byte by byte. A plain value; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace vesk_zarn {

struct LabelPatternError {
  std::string reason;  // e.g. "unclosed character class at 0"
  // Debug form: LabelPatternError("reason").
  std::string debug() const;
  friend bool operator==(const LabelPatternError&, const LabelPatternError&) = default;
};

class LabelPattern {
 public:
  static support::Result<LabelPattern, LabelPatternError> parse(std::string_view text);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Set } kind;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<char, char>> ranges;  // Set: inclusive byte ranges
    bool accepts(char c) const;
  };

  LabelPattern() = default;

  std::string text_;
  std::vector<Token> tokens_;
};

}  // namespace vesk_zarn
