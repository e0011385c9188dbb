#include "support/glob.h"

#include <algorithm>

#include "support/utf8.h"

namespace support::glob {
namespace {

// UTF-8 to code points. A byte that starts no well-formed sequence stands for itself, marked
// so that it reads as no character does: equal readings then mean equal bytes.
constexpr char32_t kStrayByte = 0x80000000;

std::u32string code_points(std::string_view in) {
  std::u32string out;
  size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    size_t n = utf8::sequence_length(in, i);
    if (n == 0) {
      out.push_back(kStrayByte | b);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

Result<Glob, PatternError> Glob::create(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  std::u32string p = code_points(pattern);
  for (size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    if (c == '*') {
      // Consecutive stars match what one star matches.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Token::AnyRun) {
        glob.tokens_.push_back(Token::of(Token::AnyRun));
      }
    } else if (c == '?') {
      glob.tokens_.push_back(Token::of(Token::AnyOne));
    } else if (c == '\\') {
      if (i + 1 == p.size()) return err(PatternError{"pattern ends in an escape"});
      glob.tokens_.push_back(Token::of(Token::Literal, p[++i]));
    } else if (c == '[') {
      Token set = Token::of(Token::Set);
      size_t j = i + 1;
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
        set.negated = true;
        ++j;
      }
      // One member character at k (after a backslash, the character it escapes); moves k
      // past it.
      auto member = [&](size_t& k) {
        if (p[k] == '\\' && k + 1 < p.size()) ++k;
        return p[k++];
      };
      bool first = true;
      while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        char32_t lo = member(j);
        char32_t hi = lo;
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
          ++j;
          hi = member(j);
          if (hi < lo) return err(PatternError{"reversed range in character set"});
        }
        set.ranges.push_back(Range{lo, hi});
      }
      if (j >= p.size()) return err(PatternError{"unclosed character set"});
      glob.tokens_.push_back(std::move(set));
      i = j;
    } else {
      glob.tokens_.push_back(Token::of(Token::Literal, c));
    }
  }
  return glob;
}

bool Glob::token_matches(const Token& token, char32_t c) {
  switch (token.kind) {
    case Token::Literal:
      return c == token.literal;
    case Token::AnyOne:
      return true;
    case Token::Set: {
      bool in = std::any_of(token.ranges.begin(), token.ranges.end(),
                            [c](const Range& r) { return c >= r.first && c <= r.last; });
      return in != token.negated;
    }
    case Token::AnyRun:
      return false;
  }
  return false;
}

// Greedy matching that, on a mismatch, lets the most recent star take one more character.
// Earlier stars never need to be revisited: a later star can absorb whatever they would.
bool Glob::matches(std::string_view text) const {
  std::u32string t = code_points(text);
  size_t ti = 0, pi = 0;
  size_t star = tokens_.size();  // none yet
  size_t star_text = 0;
  while (ti < t.size()) {
    if (pi < tokens_.size() && tokens_[pi].kind == Token::AnyRun) {
      star = pi++;
      star_text = ti;
    } else if (pi < tokens_.size() && token_matches(tokens_[pi], t[ti])) {
      ++pi;
      ++ti;
    } else if (star != tokens_.size()) {
      pi = star + 1;
      ti = ++star_text;
    } else {
      return false;
    }
  }
  while (pi < tokens_.size() && tokens_[pi].kind == Token::AnyRun) ++pi;
  return pi == tokens_.size();
}

}  // namespace support::glob
