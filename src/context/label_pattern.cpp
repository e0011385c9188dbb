/*
 * Parses label glob text into tokens once and matches labels against them. parse walks the text
 * from left to right: it folds runs of "*" into one AnyRun token, turns "\x" into a literal and
 * reads "[...]" sets into byte ranges, stopping at the first error with its position. matches runs
 * the tokens over a label, keeping a single backtrack point at the latest "*".
 */
#include "context/label_pattern.h"

#include <algorithm>

namespace vesk_zarn {

// Quotes and backslashes in the reason are escaped, so the debug form stays one well-formed quoted
// string.
std::string LabelPatternError::debug() const {
  std::string out = "LabelPatternError(\"";
  for (char c : reason) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

bool LabelPattern::Token::accepts(char c) const {
  switch (kind) {
    case Literal:
      return c == literal;
    case AnyOne:
    case AnyRun:
      return true;
    case Set: {
      // Bytes compare as unsigned, so ranges over bytes above 0x7f run 0x80..0xff instead of going
      // negative.
      const auto u = static_cast<unsigned char>(c);
      const bool in = std::any_of(ranges.begin(), ranges.end(), [u](const auto& r) {
        return static_cast<unsigned char>(r.first) <= u &&
               u <= static_cast<unsigned char>(r.second);
      });
      // A negated set flips membership: "[!a]" accepts "b" and rejects "a".
      return in != negated;
    }
  }
  return false;
}

support::Result<LabelPattern, LabelPatternError> LabelPattern::parse(std::string_view text) {
  LabelPattern p;
  p.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '*') {
      // Runs of "*" mean the same as one.
      if (p.tokens_.empty() || p.tokens_.back().kind != Token::AnyRun)
        p.tokens_.push_back({Token::AnyRun});
      continue;
    }
    if (c == '?') {
      p.tokens_.push_back({Token::AnyOne});
      continue;
    }
    if (c == '\\') {
      // A backslash in the last place has nothing to escape; for example "ab\" fails at position
      // 2.
      if (i + 1 == text.size())
        return support::err(LabelPatternError{"dangling escape at " + std::to_string(i)});
      p.tokens_.push_back({Token::Literal, text[++i]});
      continue;
    }
    if (c != '[') {
      p.tokens_.push_back({Token::Literal, c});
      continue;
    }
    // A set: "]" right after "[" or "[!" is a member, not the end.
    const std::size_t open = i;
    Token set{Token::Set};
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '!') {
      set.negated = true;
      ++j;
    }
    bool closed = false;
    for (bool first = true; j < text.size(); ++j, first = false) {
      const char lo = text[j];
      if (lo == ']' && !first) {
        closed = true;
        break;
      }
      char hi = lo;
      // A range needs two more characters and an upper end other than "]": in "[a-]" the "-"
      // becomes a member and the "]" then closes the set.
      if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
        hi = text[j + 2];
        j += 2;
        // A reversed range such as "z-a" fails and reports the position of the opening "[".
        if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo))
          return support::err(
              LabelPatternError{"invalid range in character class at " + std::to_string(open)});
      }
      set.ranges.emplace_back(lo, hi);
    }
    // For example "[main" runs off the end and fails at position 0.
    if (!closed)
      return support::err(LabelPatternError{"unclosed character class at " + std::to_string(open)});
    p.tokens_.push_back(std::move(set));
    // i now points at the closing "]"; the loop's ++i moves past it.
    i = j;
  }
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  // Greedy matching with one backtrack point: the last "*" seen and where it started.
  std::size_t t = 0, s = 0;
  // npos means no "*" has been seen yet, so a mismatch before any "*" fails at once.
  std::size_t star_token = std::string_view::npos, star_from = 0;
  while (s < label.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::AnyRun) {
      star_token = t++;
      star_from = s;
      continue;
    }
    if (t < tokens_.size() && tokens_[t].accepts(label[s])) {
      ++t;
      ++s;
      continue;
    }
    // On a mismatch the last "*" takes one more label character and matching resumes after it:
    // "a*c" on "abc" first tries the "*" as empty, fails at "b", then retries from s=2 and
    // succeeds.
    if (star_token == std::string_view::npos) return false;
    t = star_token + 1;
    s = ++star_from;
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::AnyRun) ++t;
  return t == tokens_.size();
}

}  // namespace vesk_zarn
