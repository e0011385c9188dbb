/*
 * Compiles URL patterns, one per URL component, and tests URLs against them. A pattern string is
 * first split into components by ConstructorParser, which uses the lenient tokenizer;
 * alternatively the components arrive as an Init record. process_init fills unset fields from a
 * base URL. Each component string is then tokenized strictly and parsed by PatternParser into
 * Parts, with fixed text canonicalised by a component-specific encoder. A component without
 * author-written regular expressions becomes a byte Automaton; any other becomes a translated
 * std::regex. UrlPattern keeps eight shared compiled components, and test() canonicalises its
 * input and requires every component to match.
 */
#include "support/urlpattern.h"

// g++ 12 reports a false "may be used uninitialized" inside the standard library's regex
// (in its std::function members) when optimising with the sanitizers on; the headers are
// read here first so that only they are exempt.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <functional>
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <array>
#include <vector>

#include "support/detail/url_canon.h"

namespace support::urlpattern {

using url::detail::decode_utf8;
using url::detail::encode_utf8;

namespace {

PatternError fail(std::string reason) { return PatternError{std::move(reason)}; }

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Letters and marks of the scripts in use count as name characters. ASCII follows the
// identifier rules exactly; elsewhere punctuation, symbols, spaces and emoji are refused and
// the rest accepted, which is close to the identifier rules without their tables.
bool is_non_ascii_name_char(char32_t c, bool first) {
  // The ranges are checked in order and the first one that contains c decides. Any code point at
  // or above the first bound that falls in no range, up to 0x10FFFF, is accepted. `first` matters
  // only for the ranges that return `!first`: their code points may continue a name but may not
  // start one.
  if (c < 0xAA) return false;
  if (c >= 0x2000 && c <= 0x206F) return !first && (c == 0x203F || c == 0x2040 || c == 0x2054);
  if (c >= 0x2070 && c <= 0x209F) return c == 0x2071 || c == 0x207F || (c >= 0x2090 && c <= 0x209C);
  if (c >= 0x20A0 && c <= 0x20CF) return false;   // currency signs
  if (c >= 0x20D0 && c <= 0x20FF) return !first;  // combining marks for symbols
  if (c >= 0x2190 && c <= 0x2BFF) return false;   // arrows, operators, shapes, symbols
  if (c >= 0x3000 && c <= 0x303F) return c == 0x3005 || c == 0x3006 || c == 0x3007;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;   // private use
  if (c >= 0xFE00 && c <= 0xFE0F) return !first;  // variation selectors
  if (c >= 0xFF00 && c <= 0xFF0F) return false;   // fullwidth punctuation
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;
  if (c >= 0x1F000 && c <= 0x1FBFF) return false;  // emoji and pictographs
  if (c > 0x10FFFF) return false;
  return true;
}

// '$', '_' and ASCII letters may start a name, while ASCII digits and the two joiners 0x200C and
// 0x200D may only continue one. For example, ":a1" yields the name "a1", but ":1a" yields no name
// because '1' is refused in the first position.
bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_' || is_ascii_alpha(c)) return true;
  if (!first && (is_ascii_digit(c) || c == 0x200C || c == 0x200D)) return true;
  return is_non_ascii_name_char(c, first);
}

// ---------------------------------------------------------------------------------------------
// Tokens

enum class TokenType {
  Open,
  Close,
  Regexp,
  Name,
  Char,
  EscapedChar,
  OtherModifier,
  Asterisk,
  End,
  InvalidChar
};

// `value` holds the token's payload. For a Name it is the text after ':'; for a Regexp, the text
// between the parentheses; for an EscapedChar, the code point after the backslash; otherwise, the
// single code point itself.
struct Token {
  TokenType type;
  size_t index;  // where the token starts in the input
  std::u32string value;
};

// Strict turns a malformed piece into an error, which is what component patterns need. Lenient
// keeps going by emitting an InvalidChar token, so that the constructor parser can still split the
// whole string.
enum class Policy { Strict, Lenient };

// Makes a single pass over code points and always finishes with an End token whose index is the
// input length. Each branch chooses the next value of `index`, so every code point is consumed
// exactly once.
Result<std::vector<Token>, PatternError> tokenize(const std::u32string& input, Policy policy) {
  std::vector<Token> tokens;
  size_t index = 0;
  const size_t length = input.size();
  // Records the token at the current `index` with the substring [value_pos, value_pos + value_len)
  // as its value, then moves the scan to `next`.
  auto add = [&](TokenType type, size_t next, size_t value_pos, size_t value_len) {
    tokens.push_back(Token{type, index, input.substr(value_pos, value_len)});
    index = next;
  };
  // A malformed piece: an error when strict, otherwise one invalid character.
  auto error = [&](size_t next, size_t value_pos) -> Result<void, PatternError> {
    // In lenient mode the invalid token holds only the code point at value_pos, and scanning
    // resumes at `next`, so the rest of the piece is tokenized normally.
    if (policy == Policy::Strict) return err(fail("invalid pattern"));
    add(TokenType::InvalidChar, next, value_pos, 1);
    return {};
  };

  while (index < length) {
    char32_t c = input[index];
    size_t next = index + 1;
    if (c == '*') {
      add(TokenType::Asterisk, next, index, 1);
    } else if (c == '+' || c == '?') {
      add(TokenType::OtherModifier, next, index, 1);
    } else if (c == '\\') {
      // A backslash at the very end has nothing to escape.
      if (index == length - 1) {
        TRY(error(next, index));
        continue;
      }
      // The value is the code point after the backslash, and scanning skips both.
      add(TokenType::EscapedChar, next + 1, next, 1);
    } else if (c == '{') {
      add(TokenType::Open, next, index, 1);
    } else if (c == '}') {
      add(TokenType::Close, next, index, 1);
    } else if (c == ':') {
      // Takes the longest run of name code points after ':'. If the run is empty, the ':' alone is
      // invalid, and lenient scanning resumes right after it.
      size_t name_start = next;
      size_t pos = name_start;
      while (pos < length && is_valid_name_code_point(input[pos], pos == name_start)) ++pos;
      if (pos <= name_start) {
        TRY(error(name_start, index));
        continue;
      }
      add(TokenType::Name, pos, name_start, pos - name_start);
    } else if (c == '(') {
      // Scans to the matching ')' while counting nesting. The following are refused: non-ASCII
      // code points, a group that opens with '?', a backslash that is last or escapes non-ASCII,
      // and a nested '(' not followed by '?'. For example, "(\d+)" yields Regexp "\d+", and the
      // scan resumes after ')'.
      int depth = 1;
      size_t start = next;
      size_t pos = start;
      bool bad = false;
      while (pos < length) {
        char32_t rc = input[pos];
        if (rc > 0x7F || (pos == start && rc == '?')) {
          bad = true;
          break;
        }
        if (rc == '\\') {
          if (pos == length - 1 || input[pos + 1] > 0x7F) {
            bad = true;
            break;
          }
          pos += 2;
          continue;
        }
        if (rc == ')') {
          --depth;
          if (depth == 0) {
            ++pos;
            break;
          }
        } else if (rc == '(') {
          ++depth;
          if (pos == length - 1 || input[pos + 1] != '?') {
            bad = true;
            break;
          }
        }
        ++pos;
      }
      // When depth reaches zero, pos is one past ')', so pos - start - 1 is the content length,
      // and "()" gives 0. When the input ends first, depth stays nonzero; that test runs before
      // the subtraction.
      if (bad || depth != 0 || pos - start - 1 == 0) {
        // Lenient scanning resumes just after '(', so only the '(' becomes invalid and the group's
        // contents are tokenized one by one.
        TRY(error(start, index));
        continue;
      }
      add(TokenType::Regexp, pos, start, pos - start - 1);
    } else {
      add(TokenType::Char, next, index, 1);
    }
  }
  // The End token's index equals the input length, which lets the constructor parser measure the
  // last component.
  tokens.push_back(Token{TokenType::End, length, {}});
  return tokens;
}

// ---------------------------------------------------------------------------------------------
// Parts

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// For wildcards, `value` is empty. An unnamed group gets a decimal `name`, and fixed text has an
// empty one. `prefix` and `suffix` are the encoded texts that surround the group inside braces, or
// the implicit prefix character.
struct Part {
  PartType type;
  std::string value;  // fixed text or the author's regular expression
  Modifier modifier = Modifier::None;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// `delimiter` is the byte that a segment wildcard may not cross. A group written right after the
// `prefix` character takes that character as its prefix.
struct ComponentOptions {
  std::string delimiter;  // one code point or empty
  std::string prefix;     // one code point or empty
  bool ignore_case = false;
};

// Hostname segments stop at '.'. Pathname segments stop at '/', and a '/' right before a group
// becomes that group's prefix. The other components have neither rule.
const ComponentOptions kDefaultOptions{"", "", false};
const ComponentOptions kHostnameOptions{".", "", false};
const ComponentOptions kPathnameOptions{"/", "/", false};

using Encoder = std::function<Result<std::string, PatternError>(const std::string&)>;

const char* modifier_text(Modifier m) {
  switch (m) {
    case Modifier::Optional:
      return "?";
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::OneOrMore:
      return "+";
    case Modifier::None:
      return "";
  }
  return "";
}

// Works byte by byte. Bytes of multibyte UTF-8 are never ASCII, so they pass through unchanged.
std::string escape_regexp(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Escapes pattern syntax so the text parses back as fixed text; for example, "a:b" becomes "a\:b".
std::string escape_pattern(std::string_view in) {
  std::string out;
  for (char c : in) {
    if (std::string_view("+*?:{}()\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// For the pathname delimiter "/", this gives "[^\/]+?". The same string serves as the marker that
// classifies a group as a segment wildcard.
std::string segment_wildcard_regexp(const ComponentOptions& options) {
  return "[^" + escape_regexp(options.delimiter) + "]+?";
}

// Walks the tokens with index_. Consecutive fixed text accumulates in pending_, and pending_ is
// flushed into a FixedText part before any group part is added, so the parts keep the pattern's
// order.
class PatternParser {
 public:
  PatternParser(std::vector<Token> tokens, const ComponentOptions& options, Encoder encode)
      : tokens_(std::move(tokens)),
        options_(options),
        encode_(std::move(encode)),
        segment_wildcard_(segment_wildcard_regexp(options)) {}

  // Each iteration tries, in order: a group (an optional char, then a name and/or a regexp or
  // '*'), then fixed text, then a braced group, then End. A char consumed in the first attempt is
  // reused as fixed text when no group follows it.
  Result<std::vector<Part>, PatternError> parse() {
    while (index_ < tokens_.size()) {
      const Token* char_token = consume(TokenType::Char);
      const Token* name_token = consume(TokenType::Name);
      const Token* regexp_token = consume_regexp_or_wildcard(name_token);
      if (name_token || regexp_token) {
        // The char right before a group becomes the group's prefix only when it equals
        // options_.prefix; otherwise it is plain text. For example, pathname "/:id" gives prefix
        // "/" and name "id", whereas with an empty options prefix the char joins pending_.
        std::string prefix = char_token ? encode_utf8(char_token->value) : "";
        if (!prefix.empty() && prefix != options_.prefix) {
          pending_ += prefix;
          prefix.clear();
        }
        // Fixed text that precedes the group must be emitted first.
        TRY(flush_pending());
        const Token* modifier = consume_modifier();
        TRY(add_part(prefix, name_token, regexp_token, "", modifier));
        continue;
      }
      const Token* fixed = char_token ? char_token : consume(TokenType::EscapedChar);
      if (fixed) {
        pending_ += encode_utf8(fixed->value);
        continue;
      }
      // An explicit group, "{prefix :name(regexp) suffix}modifier". All parts inside the braces
      // are optional.
      if (consume(TokenType::Open)) {
        std::string prefix = consume_text();
        name_token = consume(TokenType::Name);
        regexp_token = consume_regexp_or_wildcard(name_token);
        std::string suffix = consume_text();
        // Anything other than text, a name and a regexp inside the braces, such as a nested '{' or
        // a modifier, leaves no Close to consume.
        if (!consume(TokenType::Close)) return err(fail("invalid pattern"));
        const Token* modifier = consume_modifier();
        TRY(add_part(prefix, name_token, regexp_token, suffix, modifier));
        continue;
      }
      TRY(flush_pending());
      // The only token that can remain here is End. Anything else cannot start a part; for
      // example, "a+" fails because '+' may only follow a group or braces. After End, index_
      // reaches the end and the loop stops.
      if (!consume(TokenType::End)) return err(fail("invalid pattern"));
    }
    return std::move(parts_);
  }

 private:
  // The returned pointer stays valid because tokens_ is never modified after construction.
  const Token* consume(TokenType type) {
    if (index_ >= tokens_.size() || tokens_[index_].type != type) return nullptr;
    return &tokens_[index_++];
  }
  const Token* consume_modifier() {
    const Token* t = consume(TokenType::OtherModifier);
    return t ? t : consume(TokenType::Asterisk);
  }
  // After a name, '*' is left for consume_modifier, so ":id*" means zero or more segments. Without
  // a name, '*' is a full wildcard.
  const Token* consume_regexp_or_wildcard(const Token* name_token) {
    const Token* t = consume(TokenType::Regexp);
    if (!name_token && !t) t = consume(TokenType::Asterisk);
    return t;
  }
  std::string consume_text() {
    std::string out;
    while (true) {
      const Token* t = consume(TokenType::Char);
      if (!t) t = consume(TokenType::EscapedChar);
      if (!t) return out;
      out += encode_utf8(t->value);
    }
  }
  // Encodes all accumulated text as a single unit through the component's canonicaliser. An
  // encoding error aborts the parse.
  Result<void, PatternError> flush_pending() {
    if (pending_.empty()) return {};
    std::string encoded = TRY(encode_(pending_));
    pending_.clear();
    parts_.push_back(Part{PartType::FixedText, std::move(encoded), Modifier::None, "", "", ""});
    return {};
  }
  // A braced text without a group and without a modifier simply merges into pending_, so "{a}b"
  // parses like "ab". With a modifier it becomes a quantified FixedText part, and an empty one,
  // such as "{}?", adds nothing.
  Result<void, PatternError> add_part(const std::string& prefix, const Token* name_token,
                                      const Token* regexp_token, const std::string& suffix,
                                      const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      char32_t m = modifier_token->value[0];
      modifier = m == '?'   ? Modifier::Optional
                 : m == '*' ? Modifier::ZeroOrMore
                            : Modifier::OneOrMore;
    }
    if (!name_token && !regexp_token && modifier == Modifier::None) {
      pending_ += prefix;
      return {};
    }
    TRY(flush_pending());
    if (!name_token && !regexp_token) {
      if (prefix.empty()) return {};
      std::string encoded = TRY(encode_(prefix));
      parts_.push_back(Part{PartType::FixedText, std::move(encoded), modifier, "", "", ""});
      return {};
    }
    // With no regexp token the group is a segment wildcard, and '*' means ".*". An author's regexp
    // that equals either of these exactly is classified the same way, so "(.*)" and "*" produce
    // identical parts.
    std::string regexp;
    if (!regexp_token) {
      regexp = segment_wildcard_;
    } else if (regexp_token->type == TokenType::Asterisk) {
      regexp = ".*";
    } else {
      regexp = encode_utf8(regexp_token->value);
    }
    PartType type = PartType::Regexp;
    if (regexp == segment_wildcard_) {
      type = PartType::SegmentWildcard;
      regexp.clear();
    } else if (regexp == ".*") {
      type = PartType::FullWildcard;
      regexp.clear();
    }
    std::string name;
    if (name_token) {
      name = encode_utf8(name_token->value);
    } else {
      // Unnamed groups are numbered 0, 1, 2, … in order, counting only unnamed groups.
      name = std::to_string(next_numeric_name_++);
    }
    // Author names cannot start with a digit and are never empty, so they never clash with numeric
    // names or with the empty names of fixed parts.
    for (const auto& part : parts_) {
      if (part.name == name) return err(fail("duplicate group name '" + name + "'"));
    }
    // The prefix and the suffix are canonicalised separately from the surrounding text.
    std::string encoded_prefix = TRY(encode_(prefix));
    std::string encoded_suffix = TRY(encode_(suffix));
    parts_.push_back(Part{type, std::move(regexp), modifier, std::move(name),
                          std::move(encoded_prefix), std::move(encoded_suffix)});
    return {};
  }

  std::vector<Token> tokens_;
  // Held by reference, so the options passed to the constructor must outlive parse().
  const ComponentOptions& options_;
  Encoder encode_;
  std::string segment_wildcard_;
  std::vector<Part> parts_;
  std::string pending_;
  size_t index_ = 0;
  int next_numeric_name_ = 0;
};

Result<std::vector<Part>, PatternError> parse_pattern(std::string_view input,
                                                      const ComponentOptions& options,
                                                      Encoder encode) {
  auto tokens = TRY(tokenize(decode_utf8(input), Policy::Strict));
  return PatternParser(std::move(tokens), options, std::move(encode)).parse();
}

// Builds an anchored regular expression with one capture group per non-fixed part. For pathname
// "/:id+" the result is "^(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))$": the repeated segments are
// joined by suffix and prefix, and a single group captures the whole run.
std::string generate_regexp(const std::vector<Part>& parts, const ComponentOptions& options) {
  std::string out = "^";
  for (const auto& part : parts) {
    const char* mod = modifier_text(part.modifier);
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        out += escape_regexp(part.value);
      } else {
        out += "(?:" + escape_regexp(part.value) + ")" + mod;
      }
      continue;
    }
    std::string regexp = part.value;
    if (part.type == PartType::SegmentWildcard) regexp = segment_wildcard_regexp(options);
    if (part.type == PartType::FullWildcard) regexp = ".*";
    // A part that occurs at most once can apply its modifier directly outside its group.
    bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
    if (part.prefix.empty() && part.suffix.empty()) {
      if (single) {
        out += "(" + regexp + ")" + mod;
      } else {
        // The capture group wraps the quantified expression, so one group captures every
        // repetition.
        out += "((?:" + regexp + ")" + mod + ")";
      }
      continue;
    }
    std::string prefix = escape_regexp(part.prefix);
    std::string suffix = escape_regexp(part.suffix);
    if (single) {
      out += "(?:" + prefix + "(" + regexp + ")" + suffix + ")" + mod;
      continue;
    }
    out += "(?:" + prefix + "((?:" + regexp + ")(?:" + suffix + prefix + "(?:" + regexp + "))*)" +
           suffix + ")";
    // '*' is the '+' form made optional as a whole.
    if (part.modifier == Modifier::ZeroOrMore) out += "?";
  }
  return out + "$";
}

bool starts_with_digit(const std::string& s) {
  return !s.empty() && is_ascii_digit(static_cast<unsigned char>(s[0]));
}

char32_t first_code_point(const std::string& s) {
  auto points = decode_utf8(s);
  return points.empty() ? 0 : points.front();
}

// Rebuilds a normalised pattern text from the parts, so patterns that parse the same print the
// same. Braces are added only where the output would otherwise parse differently: when there is a
// suffix, when the prefix is not the default, or when a neighbouring part would merge with this
// one.
std::string generate_pattern_string(const std::vector<Part>& parts,
                                    const ComponentOptions& options) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    const Part* previous = i > 0 ? &parts[i - 1] : nullptr;
    const Part* next = i + 1 < parts.size() ? &parts[i + 1] : nullptr;
    const char* mod = modifier_text(part.modifier);
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        out += escape_pattern(part.value);
      } else {
        out += "{" + escape_pattern(part.value) + "}" + mod;
      }
      continue;
    }
    // Decimal names belong to unnamed groups and are never printed.
    bool custom_name = !starts_with_digit(part.name);
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix);
    // A bare ":name" would absorb what follows: a fixed text starting with a name character would
    // extend the name, and an unnamed group would render as "(...)" or "*", which would read as
    // its regexp or modifier.
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next && next->prefix.empty() && next->suffix.empty()) {
      if (next->type == PartType::FixedText) {
        needs_grouping =
            !next->value.empty() && is_valid_name_code_point(first_code_point(next->value), false);
      } else {
        needs_grouping = starts_with_digit(next->name);
      }
    }
    // If the fixed text before this part ends with the prefix character, an unbraced group would
    // take that character as its prefix on re-parse. For example, the parts from "/{:id}" (fixed
    // "/", then group "id") print back as "/{:id}".
    if (!needs_grouping && part.prefix.empty() && previous &&
        previous->type == PartType::FixedText && !previous->value.empty() &&
        !options.prefix.empty() && previous->value.back() == options.prefix[0]) {
      needs_grouping = true;
    }
    if (needs_grouping) out += "{";
    out += escape_pattern(part.prefix);
    if (custom_name) out += ":" + part.name;
    if (part.type == PartType::Regexp) {
      out += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      out += "(" + segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // '*' is printed unless it would directly follow a group that has no modifier and no braces,
      // where it would read as that group's modifier; in that case "(.*)" is written.
      if (!custom_name &&
          (!previous || previous->type == PartType::FixedText ||
           previous->modifier != Modifier::None || needs_grouping || !part.prefix.empty())) {
        out += "*";
      } else {
        out += "(.*)";
      }
    }
    // A suffix that starts with a name character would extend the name, so it is escaped: name
    // "id" with suffix "x" prints as "{:id\x}".
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        is_valid_name_code_point(first_code_point(part.suffix), false)) {
      out += "\\";
    }
    out += escape_pattern(part.suffix);
    if (needs_grouping) out += "}";
    out += mod;
  }
  return out;
}

// Matches the patterns built from fixed text and wildcards (everything but the author's
// regular expressions) over bytes: a Thompson automaton simulated one state set at a time, so
// time is linear in the input and nothing recurses, however long the URL. The library's
// regular expressions recurse once per input character and overflow the stack on long input.
class Automaton {
 public:
  // State 0 is the start state. Every builder below takes a state with no consuming edge and
  // returns a fresh state that also has none; because edge() overwrites edges_[from], this keeps
  // at most one consuming edge per state.
  explicit Automaton(bool ignore_case) : ignore_case_(ignore_case) { start_ = add_state(); }

  int start() const { return start_; }
  void set_accept(int state) { accept_ = state; }

  // Chains one byte edge per character of the text. Empty text returns `from` unchanged.
  int literal(int from, std::string_view text) {
    for (char c : text) from = edge(from, Edge{Edge::Byte, static_cast<unsigned char>(c)});
    return from;
  }
  // One byte other than `excluded` (when given) and, for `no_line_breaks`, other than CR, LF.
  int any_except(int from, std::optional<unsigned char> excluded, bool no_line_breaks) {
    // `byte` is compared only when has_excluded is set.
    Edge e{Edge::AnyExcept, excluded.value_or(0)};
    e.has_excluded = excluded.has_value();
    e.no_line_breaks = no_line_breaks;
    return edge(from, e);
  }
  // Epsilon edges lead from `from` both into the body and straight to `end`, so the body is
  // matched zero times or once.
  template <typename Body>
  int optional(int from, Body body) {
    int inner = add_state();
    eps_[from].push_back(inner);
    int end = add_state();
    eps_[body(inner)].push_back(end);
    eps_[from].push_back(end);
    return end;
  }
  // The body starts and ends at `loop`, which also has an epsilon edge to `end`, giving zero or
  // more repetitions.
  template <typename Body>
  int star(int from, Body body) {
    int loop = add_state();
    eps_[from].push_back(loop);
    eps_[body(loop)].push_back(loop);
    int end = add_state();
    eps_[loop].push_back(end);
    return end;
  }
  template <typename Body>
  int plus(int from, Body body) {
    return star(body(from), body);
  }

  // Simulates all paths at once. `current` holds the epsilon closure of the states reachable after
  // the bytes read so far. Each byte costs at most one visit per state, so the work is bounded by
  // input length times state count.
  bool matches(std::string_view input) const {
    std::vector<unsigned> seen(eps_.size(), 0);
    unsigned generation = 1;
    std::vector<int> current, next, stack;
    // Uses an explicit stack so that long epsilon chains need no recursion. The generation stamp
    // adds each state at most once per step.
    auto close = [&](int state, std::vector<int>& into) {
      stack.push_back(state);
      while (!stack.empty()) {
        int s = stack.back();
        stack.pop_back();
        if (seen[static_cast<size_t>(s)] == generation) continue;
        seen[static_cast<size_t>(s)] = generation;
        into.push_back(s);
        for (int t : eps_[static_cast<size_t>(s)]) stack.push_back(t);
      }
    };
    close(start_, current);
    for (char ch : input) {
      auto byte = static_cast<unsigned char>(ch);
      // Moving to a new generation marks every state as unseen without clearing the vector.
      ++generation;
      next.clear();
      for (int s : current) {
        const auto& e = edges_[static_cast<size_t>(s)];
        if (e && accepts(*e, byte)) close(e->to, next);
      }
      current.swap(next);
      // Once no state is live, no later byte can revive one.
      if (current.empty()) return false;
    }
    // The whole value has to be consumed and the accept state reached.
    return std::find(current.begin(), current.end(), accept_) != current.end();
  }

 private:
  struct Edge {
    enum Kind { Byte, AnyExcept } kind;
    unsigned char byte;
    bool has_excluded = false;
    bool no_line_breaks = false;
    int to = -1;
  };

  // Folds ASCII only. Bytes from 0x80 upward compare exactly, so ignore_case does not fold
  // non-ASCII letters.
  static unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }
  bool accepts(const Edge& e, unsigned char c) const {
    if (e.kind == Edge::Byte) return ignore_case_ ? fold(c) == fold(e.byte) : c == e.byte;
    // The full wildcard is built with no_line_breaks set, so it does not cross CR or LF.
    if (e.no_line_breaks && (c == '\n' || c == '\r')) return false;
    return !e.has_excluded || c != e.byte;
  }
  int add_state() {
    eps_.emplace_back();
    edges_.emplace_back();
    return static_cast<int>(eps_.size() - 1);
  }
  int edge(int from, Edge e) {
    int to = add_state();
    e.to = to;
    edges_[static_cast<size_t>(from)] = e;
    return to;
  }

  bool ignore_case_;
  std::vector<std::vector<int>> eps_;
  std::vector<std::optional<Edge>> edges_;  // at most one consuming edge per state
  int start_ = 0;
  int accept_ = -1;
};

// Mirrors the shape of generate_regexp without capture groups. A segment wildcard is one or more
// bytes other than the delimiter's first byte, or any bytes when the delimiter is empty. A full
// wildcard is zero or more bytes other than CR and LF.
Automaton build_automaton(const std::vector<Part>& parts, const ComponentOptions& options) {
  Automaton a(options.ignore_case);
  std::optional<unsigned char> delimiter;
  if (!options.delimiter.empty()) delimiter = static_cast<unsigned char>(options.delimiter[0]);
  // Applies a part's modifier to a body builder.
  auto quantified = [&](int from, Modifier modifier, auto body) {
    switch (modifier) {
      case Modifier::None:
        return body(from);
      case Modifier::Optional:
        return a.optional(from, body);
      case Modifier::ZeroOrMore:
        return a.star(from, body);
      case Modifier::OneOrMore:
        return a.plus(from, body);
    }
    return body(from);
  };
  int s = a.start();
  for (const auto& part : parts) {
    if (part.type == PartType::FixedText) {
      s = quantified(s, part.modifier, [&](int f) { return a.literal(f, part.value); });
      continue;
    }
    auto atom = [&](int f) {
      if (part.type == PartType::SegmentWildcard) {
        return a.plus(f, [&](int g) { return a.any_except(g, delimiter, false); });
      }
      return a.star(f, [&](int g) { return a.any_except(g, std::nullopt, true); });
    };
    bool single = part.modifier == Modifier::None || part.modifier == Modifier::Optional;
    // Prefix, atom and suffix form one unit that the modifier quantifies. Without affixes, '+' and
    // '*' simply repeat the atom back to back.
    if (single || (part.prefix.empty() && part.suffix.empty())) {
      s = quantified(s, part.modifier, [&](int f) {
        return a.literal(atom(a.literal(f, part.prefix)), part.suffix);
      });
      continue;
    }
    // Builds prefix atom (suffix prefix atom)* suffix, the same shape as the regular expression.
    // '*' makes the whole run optional.
    auto repeated = [&](int f) {
      f = atom(a.literal(f, part.prefix));
      f = a.star(f, [&](int g) { return atom(a.literal(a.literal(g, part.suffix), part.prefix)); });
      return a.literal(f, part.suffix);
    };
    s = part.modifier == Modifier::ZeroOrMore ? a.optional(s, repeated) : repeated(s);
  }
  // The state left after the last part is the only accepting one.
  a.set_accept(s);
  return a;
}

}  // namespace

namespace detail {

// compile sets exactly one of `regex` and `automaton`, and both test the whole value.
class PatternComponent {
 public:
  // This text is what the UrlPattern accessors return.
  std::string pattern;  // normalised pattern text
  bool has_regexp_groups = false;
  std::optional<std::regex> regex;     // when the author wrote regular expressions
  std::optional<Automaton> automaton;  // otherwise

  bool matches(const std::string& value) const {
    if (automaton) return automaton->matches(value);
    return std::regex_match(value, *regex);
  }
};

}  // namespace detail

namespace {

using Component = std::shared_ptr<const detail::PatternComponent>;

// Brings an expression written for the browsers' regular expressions (unicode mode) to the
// library's ECMAScript dialect: named groups become plain groups (matching is the same), and
// escapes that unicode mode refuses, such as "\\m", are refused here too. Back-references
// ("\\1", "\\k<name>") are refused: they are the one construct the library can only match
// by backtracking, which takes time exponential in the value tested — and values are the
// URLs of pages.
std::optional<std::string> translate_regexp(const std::string& in) {
  // The library reads a back-reference's number and a repetition's bounds into a long
  // without checking for overflow. No pattern has a million groups, and a bound that large
  // exceeds the library's limit on states anyway: such numbers are refused up front.
  auto digits_at = [&](size_t at) {
    size_t end = at;
    while (end < in.size() && in[end] >= '0' && in[end] <= '9') ++end;
    return end - at;
  };
  // Bounds the length of any digit run, which is enough to keep every number below the million
  // mentioned above.
  constexpr size_t kMaxNumberDigits = 6;
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // An escape is copied with the character it escapes, so that character is never treated as
    // syntax. A trailing backslash falls through and is copied as is.
    if (c == '\\' && i + 1 < in.size()) {
      if (digits_at(i + 1) > kMaxNumberDigits) return std::nullopt;
      char e = in[i + 1];
      // "\1" to "\9" start back-references. "\0" is allowed.
      if (e >= '1' && e <= '9') return std::nullopt;
      bool letter = is_ascii_alpha(static_cast<unsigned char>(e));
      // Letter escapes outside this set are refused; for example, "\m" yields no result.
      if (letter && std::string_view("dDwWsSbBfnrtvcxupP").find(e) == std::string_view::npos) {
        return std::nullopt;
      }
      out += in.substr(i, 2);
      ++i;
      continue;
    }
    // Only ']' ends a class; "\]" was consumed above. Braces and "(?<" inside a class are copied
    // unchanged.
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') in_class = true;
    // Checks the digit runs of a repetition such as "{2,5}" and still copies the '{'. For example,
    // "a{1234567}" is refused.
    if (c == '{') {
      for (size_t j = i + 1; j < in.size() && (in[j] == ',' || (in[j] >= '0' && in[j] <= '9'));) {
        if (in[j] == ',') {
          ++j;
          continue;
        }
        const size_t n = digits_at(j);
        if (n > kMaxNumberDigits) return std::nullopt;
        j += n;
      }
    }
    // "(?<name>" becomes "(". "(?<=" and "(?<!" are lookbehinds and are copied unchanged. A name
    // without '>' is refused.
    if (c == '(' && in.compare(i, 3, "(?<") == 0 && i + 3 < in.size() && in[i + 3] != '=' &&
        in[i + 3] != '!') {
      size_t close = in.find('>', i + 3);
      if (close == std::string::npos) return std::nullopt;
      out.push_back('(');
      i = close;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Parses the parts once and uses them for both the pattern text and the matcher. The component is
// shared and immutable after this returns.
Result<Component, PatternError> compile(std::string_view input, Encoder encode,
                                        const ComponentOptions& options) {
  auto parts = TRY(parse_pattern(input, options, std::move(encode)));
  auto component = std::make_shared<detail::PatternComponent>();
  component->pattern = generate_pattern_string(parts, options);
  component->has_regexp_groups = std::any_of(
      parts.begin(), parts.end(), [](const Part& p) { return p.type == PartType::Regexp; });
  if (!component->has_regexp_groups) {
    component->automaton = build_automaton(parts, options);
    return component;
  }
  auto invalid = [&] {
    return err(fail("invalid regular expression in '" + std::string(input) + "'"));
  };
  auto regexp = translate_regexp(generate_regexp(parts, options));
  if (!regexp) return invalid();
  auto flags = std::regex::ECMAScript | std::regex::optimize;
  if (options.ignore_case) flags |= std::regex::icase;
  // Matched breadth-first, in time linear in the value for a given pattern: the library's
  // default depth-first matcher backtracks, and a pattern such as "(a)**********" then takes
  // exponential time on a value that fails to match.
  try {
    component->regex.emplace(*regexp, flags | std::regex_constants::__polynomial);
  } catch (const std::regex_error&) {
    return invalid();
  }
  return component;
}

// ---------------------------------------------------------------------------------------------
// Canonicalisers: pattern text and match input in the form a parsed URL has

Result<std::string, PatternError> from_url(Result<std::string, url::ParseError> r) {
  if (!r) return err(fail(r.error().reason));
  return std::move(*r);
}

// Parses a throwaway URL with this value as its scheme and returns the scheme as the parser
// records it. A value the parser refuses is an error, and empty text stays empty.
Result<std::string, PatternError> canonical_protocol(const std::string& value) {
  if (value.empty()) return value;
  auto parsed = url::Url::parse(value + "://dummy.test");
  if (!parsed) return err(fail("invalid protocol '" + value + "'"));
  return std::string(parsed->scheme());
}

Result<std::string, PatternError> canonical_userinfo(const std::string& value) {
  return url::detail::canonical_userinfo(value);
}

// Hostnames are read as a special scheme's (international names, "\\" ends the host) unless
// the protocol is known and is not special; then they are opaque hosts.
Result<std::string, PatternError> canonical_hostname(const std::string& value,
                                                     std::string_view protocol) {
  if (value.empty()) return value;
  // With no protocol, the hostname is read as a special scheme's.
  bool special = protocol.empty() || url::detail::is_special_scheme(protocol);
  return from_url(url::detail::canonical_hostname(value, special));
}

// Accepts only hex digits, brackets and colons, and lowercases A–F; for example, "[::AB]" becomes
// "[::ab]".
Result<std::string, PatternError> canonical_ipv6_hostname(const std::string& value) {
  std::string out;
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    bool hex = is_ascii_digit(u) || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') return err(fail("invalid IPv6 hostname"));
    out.push_back(static_cast<char>((u >= 'A' && u <= 'Z') ? u + 0x20 : u));
  }
  return out;
}

Result<std::string, PatternError> canonical_port(const std::string& value,
                                                 std::string_view protocol) {
  if (value.empty()) return value;
  return from_url(url::detail::canonical_port(value, protocol));
}

// A piece without a leading '/', such as the text after a group, is canonicalised behind a
// temporary "/-" that is then stripped off. The min guards a result shorter than two bytes.
Result<std::string, PatternError> canonical_pathname(const std::string& value) {
  if (value.empty()) return value;
  bool leading_slash = value[0] == '/';
  std::string result = url::detail::canonical_pathname(leading_slash ? value : "/-" + value);
  if (!leading_slash) result = result.substr(std::min<size_t>(2, result.size()));
  return result;
}

Result<std::string, PatternError> canonical_opaque_pathname(const std::string& value) {
  if (value.empty()) return value;
  return url::detail::canonical_opaque_pathname(value);
}

Result<std::string, PatternError> canonical_search(const std::string& value) {
  if (value.empty()) return value;
  return url::detail::canonical_search(value);
}

Result<std::string, PatternError> canonical_hash(const std::string& value) {
  if (value.empty()) return value;
  return url::detail::canonical_hash(value);
}

// ---------------------------------------------------------------------------------------------
// Components given as a record

enum class InitType { Pattern, Url };

std::string process_base_string(const std::string& input, InitType type) {
  return type == InitType::Pattern ? escape_pattern(input) : input;
}

bool is_absolute_pathname(const std::string& input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url || input.size() < 2) return false;
  return (input[0] == '\\' || input[0] == '{') && input[1] == '/';
}

// Merges an Init with an optional base URL. `empty` fills the fields that stay unset: nullopt for
// patterns, which later become "*", and "" for URLs, so that every field is defined. In pattern
// mode the given text is kept raw except for a stripped ':', '?' or '#'; in URL mode it is
// canonicalised.
Result<Init, PatternError> process_init(const Init& init, InitType type,
                                        const std::optional<std::string>& empty) {
  Init result{empty, empty, empty, empty, empty, empty, empty, empty, std::nullopt};
  std::optional<url::Url> base;
  if (init.base_url) {
    auto parsed = url::Url::parse(*init.base_url);
    if (!parsed) return err(fail("invalid base URL '" + *init.base_url + "'"));
    base = *parsed;
    bool p = init.protocol.has_value(), h = init.hostname.has_value(), o = init.port.has_value(),
         u = init.username.has_value(), w = init.password.has_value(),
         a = init.pathname.has_value(), s = init.search.has_value();
    // A field is inherited from the base only when no earlier component was given. For example,
    // giving a pathname keeps the base's protocol, host and port but neither its search nor its
    // hash.
    if (!p) result.protocol = process_base_string(std::string(base->scheme()), type);
    // Patterns never inherit the username or the password from the base.
    if (type != InitType::Pattern && !p && !h && !o && !u) {
      result.username = process_base_string(base->username(), type);
    }
    if (type != InitType::Pattern && !p && !h && !o && !u && !w) {
      result.password = process_base_string(base->password(), type);
    }
    // In pattern mode, base text is escaped so that characters such as '*' or ':' read as fixed
    // text.
    if (!p && !h) result.hostname = process_base_string(base->hostname(), type);
    if (!p && !h && !o) result.port = base->port_text();
    if (!p && !h && !o && !a) result.pathname = process_base_string(base->pathname(), type);
    if (!p && !h && !o && !a && !s) {
      std::string query = base->search();
      // The base's search and hash keep their leading '?' and '#', which are dropped here.
      result.search = process_base_string(query.empty() ? "" : query.substr(1), type);
    }
    if (!p && !h && !o && !a && !s && !init.hash) {
      std::string fragment = base->hash();
      result.hash = process_base_string(fragment.empty() ? "" : fragment.substr(1), type);
    }
  }
  const bool pattern = type == InitType::Pattern;
  if (init.protocol) {
    std::string stripped = *init.protocol;
    if (!stripped.empty() && stripped.back() == ':') stripped.pop_back();
    result.protocol = pattern ? stripped : TRY(canonical_protocol(stripped));
  }
  if (init.username) {
    result.username = pattern ? *init.username : TRY(canonical_userinfo(*init.username));
  }
  if (init.password) {
    result.password = pattern ? *init.password : TRY(canonical_userinfo(*init.password));
  }
  if (init.hostname) {
    // Hostname and port canonicalisation depend on the protocol, so the protocol has to be
    // processed first.
    std::string protocol = result.protocol.value_or("");
    result.hostname = pattern ? *init.hostname : TRY(canonical_hostname(*init.hostname, protocol));
  }
  if (init.port) {
    std::string protocol = result.protocol.value_or("");
    result.port = pattern ? *init.port : TRY(canonical_port(*init.port, protocol));
  }
  if (init.pathname) {
    std::string pathname = *init.pathname;
    // A relative pathname replaces the last segment of the base path; base "/a/b" with "c" gives
    // "/a/c".
    if (base && !url::detail::has_opaque_path(*base) && !is_absolute_pathname(pathname, type)) {
      std::string base_path = process_base_string(base->pathname(), type);
      size_t slash = base_path.rfind('/');
      if (slash != std::string::npos) pathname = base_path.substr(0, slash + 1) + pathname;
    }
    if (!pattern) {
      std::string protocol = result.protocol.value_or("");
      // An unknown (empty) protocol gets hierarchical path canonicalisation.
      pathname = (protocol.empty() || url::detail::is_special_scheme(protocol))
                     ? TRY(canonical_pathname(pathname))
                     : TRY(canonical_opaque_pathname(pathname));
    }
    result.pathname = std::move(pathname);
  }
  if (init.search) {
    std::string stripped = *init.search;
    if (!stripped.empty() && stripped[0] == '?') stripped.erase(0, 1);
    result.search = pattern ? stripped : TRY(canonical_search(stripped));
  }
  if (init.hash) {
    std::string stripped = *init.hash;
    if (!stripped.empty() && stripped[0] == '#') stripped.erase(0, 1);
    result.hash = pattern ? stripped : TRY(canonical_hash(stripped));
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Pattern strings: split into components

class ConstructorParser {
 public:
  explicit ConstructorParser(std::u32string input) : input_(std::move(input)) {}

  Result<Init, PatternError> parse() {
    tokens_ = TRY(tokenize(input_, Policy::Lenient));
    while (index_ < tokens_.size()) {
      increment_ = 1;
      if (tokens_[index_].type == TokenType::End) {
        // Reaching End while still in Init means no protocol was found, so the pattern is
        // relative. It is read from the start as a hash ('#'), a search ('?'), or otherwise a
        // pathname; "/foo" becomes pathname "/foo".
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          index_ += increment_;
          continue;
        }
        if (state_ == State::Authority) {
          rewind();
          state_ = State::Hostname;
          index_ += increment_;
          continue;
        }
        // Moving to Done saves the component in progress.
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside braces are skipped, so separators within a group never split components. The
      // closing brace is then passed to step().
      if (tokens_[index_].type == TokenType::Open) {
        ++group_depth_;
        index_ += increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (tokens_[index_].type == TokenType::Close) {
          --group_depth_;
        } else {
          index_ += increment_;
          continue;
        }
      }
      TRY(step());
      index_ += increment_;
    }
    // A pattern that gives a hostname but no port matches only the default port.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  enum class State {
    Init,
    Protocol,
    Authority,
    Username,
    Password,
    Hostname,
    Port,
    Pathname,
    Search,
    Hash,
    Done
  };

  Result<void, PatternError> step() {
    switch (state_) {
      case State::Init:
        // A ':' seen in Init makes the text before it a protocol, so the parser reads it again
        // from the start.
        if (is_char(index_, ':')) {
          rewind();
          state_ = State::Protocol;
        }
        break;
      case State::Protocol:
        if (is_char(index_, ':')) {
          // The protocol text is compiled to find out whether it can match a special scheme. If
          // "//" follows, the authority begins after three tokens; a special scheme reaches the
          // authority even without "//". Otherwise, as in "data:text", the rest is a pathname.
          TRY(compute_special_scheme_flag());
          State next = State::Pathname;
          size_t skip = 1;
          if (is_char(index_ + 1, '/') && is_char(index_ + 2, '/')) {
            next = State::Authority;
            skip = 3;
          } else if (special_scheme_) {
            next = State::Authority;
          }
          change_state(next, skip);
        }
        break;
      case State::Authority:
        // An '@' means the authority starts with userinfo, so it is read again as the username.
        if (is_char(index_, '@')) {
          rewind();
          state_ = State::Username;
        } else if (is_char(index_, '/') || is_search_prefix() || is_hash_prefix()) {
          rewind();
          state_ = State::Hostname;
        }
        break;
      case State::Username:
        if (is_char(index_, ':')) {
          change_state(State::Password, 1);
        } else if (is_char(index_, '@')) {
          change_state(State::Hostname, 1);
        }
        break;
      case State::Password:
        if (is_char(index_, '@')) change_state(State::Hostname, 1);
        break;
      case State::Hostname:
        // Brackets track an IPv6 address, so a ':' inside them does not start the port.
        if (is_char(index_, '[')) {
          ++bracket_depth_;
        } else if (is_char(index_, ']')) {
          --bracket_depth_;
        } else if (is_char(index_, ':') && bracket_depth_ == 0) {
          change_state(State::Port, 1);
        } else if (is_char(index_, '/')) {
          // A skip of 0 keeps the '/' as the first character of the pathname.
          change_state(State::Pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Port:
        if (is_char(index_, '/')) {
          change_state(State::Pathname, 0);
        } else if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Pathname:
        if (is_search_prefix()) {
          change_state(State::Search, 1);
        } else if (is_hash_prefix()) {
          change_state(State::Hash, 1);
        }
        break;
      case State::Search:
        if (is_hash_prefix()) change_state(State::Hash, 1);
        break;
      case State::Hash:
      case State::Done:
        break;
    }
    return {};
  }

  // Out-of-range indices read the End token; tokenize always produces at least that token.
  const Token& safe_token(size_t i) const {
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // A plain character of the pattern (not part of a group, name or wildcard).
  bool is_char(size_t i, char32_t c) const {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != c) return false;
    return t.type == TokenType::Char || t.type == TokenType::EscapedChar ||
           t.type == TokenType::InvalidChar;
  }
  bool is_hash_prefix() const { return is_char(index_, '#'); }
  // A '?' tokenized as a modifier still starts the search unless it follows something it could
  // modify: "/:id?" is an optional group, while "/foo?q" has the search "q".
  bool is_search_prefix() const {
    if (is_char(index_, '?')) return true;
    const Token& t = tokens_[index_];
    if (t.value.size() != 1 || t.value[0] != '?') return false;
    if (index_ == 0) return true;
    TokenType previous = safe_token(index_ - 1).type;
    return !(previous == TokenType::Name || previous == TokenType::Regexp ||
             previous == TokenType::Close || previous == TokenType::Asterisk);
  }

  void rewind() {
    index_ = component_start_;
    increment_ = 0;
  }

  // Uses the input offsets of the tokens rather than their values, so escapes and groups keep
  // their exact original text.
  std::string component_string() const {
    size_t start = safe_token(component_start_).index;
    size_t end = tokens_[index_].index;
    return encode_utf8(std::u32string_view(input_).substr(start, end - start));
  }

  std::optional<std::string>* field(State s) {
    switch (s) {
      case State::Protocol:
        return &result_.protocol;
      case State::Username:
        return &result_.username;
      case State::Password:
        return &result_.password;
      case State::Hostname:
        return &result_.hostname;
      case State::Port:
        return &result_.port;
      case State::Pathname:
        return &result_.pathname;
      case State::Search:
        return &result_.search;
      case State::Hash:
        return &result_.hash;
      default:
        return nullptr;
    }
  }

  // Saves the current component, then fills in the components that were skipped. Leaving the host
  // region without a hostname sets it to "". Jumping to search or hash before any path sets the
  // pathname to "/" for a special scheme and "" otherwise. Reaching hash sets a missing search to
  // "".
  void change_state(State next, size_t skip) {
    if (auto* f = field(state_)) *f = component_string();
    if (state_ != State::Init && next != State::Done) {
      bool before_host = state_ == State::Protocol || state_ == State::Authority ||
                         state_ == State::Username || state_ == State::Password;
      bool before_path = before_host || state_ == State::Hostname || state_ == State::Port;
      if (before_host &&
          (next == State::Port || next == State::Pathname || next == State::Search ||
           next == State::Hash) &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if (before_path && (next == State::Search || next == State::Hash) && !result_.pathname) {
        result_.pathname = special_scheme_ ? "/" : "";
      }
      if ((before_path || state_ == State::Pathname) && next == State::Hash && !result_.search) {
        result_.search = "";
      }
    }
    state_ = next;
    index_ += skip;
    component_start_ = index_;
    increment_ = 0;
  }

  Result<void, PatternError> compute_special_scheme_flag();

  std::u32string input_;
  std::vector<Token> tokens_;
  Init result_;
  size_t component_start_ = 0;
  size_t index_ = 0;
  size_t increment_ = 1;
  int group_depth_ = 0;
  int bracket_depth_ = 0;
  bool special_scheme_ = false;
  State state_ = State::Init;
};

// True when the compiled protocol can match any of the six special schemes; "*" and "http*" can,
// "foo" cannot.
bool matches_special_scheme(const Component& protocol) {
  for (std::string scheme : {"ftp", "file", "http", "https", "ws", "wss"}) {
    if (protocol->matches(scheme)) return true;
  }
  return false;
}

Result<void, PatternError> ConstructorParser::compute_special_scheme_flag() {
  auto component = TRY(compile(component_string(), canonical_protocol, kDefaultOptions));
  special_scheme_ = matches_special_scheme(component);
  return {};
}

// The pattern begins with '[', possibly behind '{' or '\'.
bool is_ipv6_hostname_pattern(const std::string& input) {
  if (input.size() < 2) return false;
  return input[0] == '[' || ((input[0] == '{' || input[0] == '\\') && input[1] == '[');
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// UrlPattern

enum ComponentIndex {
  kProtocol,
  kUsername,
  kPassword,
  kHostname,
  kPort,
  kPathname,
  kSearch,
  kHash
};

const std::string& UrlPattern::protocol() const { return components_[kProtocol]->pattern; }
const std::string& UrlPattern::username() const { return components_[kUsername]->pattern; }
const std::string& UrlPattern::password() const { return components_[kPassword]->pattern; }
const std::string& UrlPattern::hostname() const { return components_[kHostname]->pattern; }
const std::string& UrlPattern::port() const { return components_[kPort]->pattern; }
const std::string& UrlPattern::pathname() const { return components_[kPathname]->pattern; }
const std::string& UrlPattern::search() const { return components_[kSearch]->pattern; }
const std::string& UrlPattern::hash() const { return components_[kHash]->pattern; }

bool UrlPattern::has_regexp_groups() const {
  return std::any_of(components_.begin(), components_.end(),
                     [](const Component& c) { return c->has_regexp_groups; });
}

// A pattern without a protocol is relative and needs a base URL to resolve it.
Result<UrlPattern, PatternError> UrlPattern::create(std::string_view pattern,
                                                    std::optional<std::string_view> base_url,
                                                    Options options) {
  Init init = TRY(ConstructorParser(decode_utf8(pattern)).parse());
  if (!base_url && !init.protocol) {
    return err(fail("relative pattern '" + std::string(pattern) + "' without a base URL"));
  }
  if (base_url) init.base_url = std::string(*base_url);
  return create(init, options);
}

// Components the Init does not give become "*". For a special protocol, a port equal to the
// default becomes "", so "http" with port "80" matches URLs that have no explicit port.
Result<UrlPattern, PatternError> UrlPattern::create(const Init& init, Options options) {
  Init p = TRY(process_init(init, InitType::Pattern, std::nullopt));
  for (auto* field : {&p.protocol, &p.username, &p.password, &p.hostname, &p.port, &p.pathname,
                      &p.search, &p.hash}) {
    if (!*field) *field = "*";
  }
  if (url::detail::is_special_scheme(*p.protocol)) {
    auto def = url::detail::default_port(*p.protocol);
    if (def && *p.port == std::to_string(*def)) p.port = "";
  }
  UrlPattern pattern;
  pattern.components_[kProtocol] = TRY(compile(*p.protocol, canonical_protocol, kDefaultOptions));
  pattern.components_[kUsername] = TRY(compile(*p.username, canonical_userinfo, kDefaultOptions));
  pattern.components_[kPassword] = TRY(compile(*p.password, canonical_userinfo, kDefaultOptions));
  if (is_ipv6_hostname_pattern(*p.hostname)) {
    pattern.components_[kHostname] =
        TRY(compile(*p.hostname, canonical_ipv6_hostname, kHostnameOptions));
  } else {
    // A pattern's protocol counts only when it is a plain scheme name.
    std::string protocol = *p.protocol;
    // Protocol patterns such as "http*" are not scheme names, so hostnames compile with an empty
    // protocol and therefore as a special scheme's.
    bool plain = !protocol.empty() && std::all_of(protocol.begin(), protocol.end(), [](char c) {
      return is_ascii_alpha(static_cast<unsigned char>(c)) ||
             is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (!plain) protocol.clear();
    auto encode = [protocol](const std::string& v) { return canonical_hostname(v, protocol); };
    pattern.components_[kHostname] = TRY(compile(*p.hostname, encode, kHostnameOptions));
  }
  // The port is canonicalised without a protocol.
  pattern.components_[kPort] = TRY(compile(
      *p.port, [](const std::string& v) { return canonical_port(v, ""); }, kDefaultOptions));
  // ignore_case reaches only the pathname, search and hash.
  ComponentOptions compile_options = kDefaultOptions;
  compile_options.ignore_case = options.ignore_case;
  // Segment rules for '/' apply to the pathname only when the protocol pattern can match a special
  // scheme.
  if (matches_special_scheme(pattern.components_[kProtocol])) {
    ComponentOptions path_options = kPathnameOptions;
    path_options.ignore_case = options.ignore_case;
    pattern.components_[kPathname] = TRY(compile(*p.pathname, canonical_pathname, path_options));
  } else {
    pattern.components_[kPathname] =
        TRY(compile(*p.pathname, canonical_opaque_pathname, compile_options));
  }
  pattern.components_[kSearch] = TRY(compile(*p.search, canonical_search, compile_options));
  pattern.components_[kHash] = TRY(compile(*p.hash, canonical_hash, compile_options));
  return pattern;
}

struct UrlPattern::Values {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
};

// The values are listed in ComponentIndex order, the same order as components_, and every
// component has to match.
bool UrlPattern::test_values(const Values& v) const {
  const std::string* values[] = {&v.protocol, &v.username, &v.password, &v.hostname,
                                 &v.port,     &v.pathname, &v.search,   &v.hash};
  for (size_t i = 0; i < components_.size(); ++i) {
    if (!components_[i]->matches(*values[i])) return false;
  }
  return true;
}

bool UrlPattern::test(const url::Url& url) const {
  // Drops the leading '?' or '#' that the URL keeps, so the values compare with patterns written
  // without it.
  auto strip = [](const std::string& s) { return s.empty() ? s : s.substr(1); };
  return test_values(Values{std::string(url.scheme()), url.username(), url.password(),
                            url.hostname(), url.port_text(), url.pathname(), strip(url.search()),
                            strip(url.hash())});
}

// An unparsable base or URL makes the test false instead of raising an error.
bool UrlPattern::test(std::string_view text, std::optional<std::string_view> base_url) const {
  std::optional<url::Url> base;
  if (base_url) {
    auto parsed = url::Url::parse(*base_url);
    if (!parsed) return false;
    base = *parsed;
  }
  auto parsed = url::Url::parse(text, base ? &*base : nullptr);
  return parsed && test(*parsed);
}

bool UrlPattern::test(const Init& input) const {
  // URL mode canonicalises each given field, and `std::string()` makes every unset field empty,
  // which leaves all eight values defined.
  auto processed = process_init(input, InitType::Url, std::string());
  if (!processed) return false;
  const Init& p = *processed;
  return test_values(Values{*p.protocol, *p.username, *p.password, *p.hostname, *p.port,
                            *p.pathname, *p.search, *p.hash});
}

}  // namespace support::urlpattern
