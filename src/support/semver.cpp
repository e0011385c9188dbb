// Semantic-version parsing and precedence.
#include "support/semver.h"

#include <algorithm>

#include "support/utf8.h"

namespace support::semver {

// A backslash goes before each quote and backslash, so a reason of a"b prints as Error("a\"b") and
// reads back unambiguously.
std::string Error::debug() const {
  std::string out = "Error(\"";
  for (char c : reason) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_numeric(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// One cursor i_ moves left to right over s_, advancing only over what each step accepted, so on
// failure current() quotes the exact character that stopped it; s_ is a view, so the text must
// outlive the Parser.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Version, Error> run() {
    if (s_.empty()) return fail("empty string, expected a semantic version");
    Version v;
    v.major = TRY(number("major"));
    TRY(dot("major"));
    v.minor = TRY(number("minor"));
    TRY(dot("minor"));
    v.patch = TRY(number("patch"));
    if (at_end()) return v;
    if (s_[i_] == '-') {
      ++i_;
      v.pre = TRY(identifiers("pre-release", true));
    }
    if (!at_end() && s_[i_] == '+') {
      ++i_;
      v.build = TRY(identifiers("build metadata", false));
    }
    // Whatever is left was not taken by the last part, which the message names: in "1.0.0-a_b" the
    // identifier stops at '_', which is neither "." nor "+", so the error comes after the
    // pre-release identifier.
    if (!at_end()) {
      const char* after = !v.build.empty() ? "build metadata"
                          : !v.pre.empty() ? "pre-release identifier"
                                           : "patch version number";
      return fail("unexpected character " + current() + " after " + after);
    }
    return v;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  // The character at the cursor in single quotes (the whole UTF-8 sequence when non-ASCII).
  std::string current() const {
    std::size_t n = utf8::sequence_length(s_, i_);
    if (n == 0) n = 1;
    return "'" + std::string(s_.substr(i_, n)) + "'";
  }

  static support::Result<Version, Error> fail(std::string reason) {
    return err(Error{std::move(reason)});
  }

  Result<std::uint64_t, Error> number(const char* which) {
    const std::string what = std::string(which) + " version number";
    if (at_end()) return err(Error{"unexpected end of input while parsing " + what});
    if (!is_digit(s_[i_]))
      return err(Error{"unexpected character " + current() + " while parsing " + what});
    // A lone "0" is valid; only a zero followed by another digit, as in "01" or "00", is refused.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))
      return err(Error{"invalid leading zero in " + what});
    std::uint64_t n = 0;
    while (!at_end() && is_digit(s_[i_])) {
      unsigned d = static_cast<unsigned>(s_[i_] - '0');
      // n * 10 + d fits exactly when n <= (UINT64_MAX - d) / 10: with n = 1844674407370955161, d =
      // 5 passes and yields UINT64_MAX, while d = 6 lowers the bound to 1844674407370955160 and
      // fails.
      if (n > (UINT64_MAX - d) / 10) return err(Error{what + " is too large"});
      n = n * 10 + d;
      ++i_;
    }
    return n;
  }

  Result<void, Error> dot(const char* after) {
    const std::string what = std::string(after) + " version number";
    if (at_end()) return err(Error{"unexpected end of input after " + what});
    if (s_[i_] != '.') return err(Error{"unexpected character " + current() + " after " + what});
    ++i_;
    return {};
  }

  // numeric_rule is true only for pre-release, so build metadata such as "05" keeps its leading
  // zero.
  Result<std::vector<std::string>, Error> identifiers(const char* which, bool numeric_rule) {
    const std::string what = std::string(which) + " identifier";
    std::vector<std::string> out;
    for (;;) {
      std::size_t start = i_;
      while (!at_end() && is_ident_char(s_[i_])) ++i_;
      std::string_view id = s_.substr(start, i_ - start);
      if (id.empty()) {
        // An empty segment before a stray character reports that character (the first byte of "é"
        // is not an identifier character); at the end or before "." or "+", as in "1.0.0-", "a..b"
        // or "1.0.0-+", it is an empty segment.
        if (!at_end() && s_[i_] != '.' && s_[i_] != '+')
          return err(Error{"unexpected character " + current() + " in " + what});
        return err(Error{"empty identifier segment in " + what});
      }
      // Only all-digit identifiers are held to this, so "0A" passes and "01" does not.
      if (numeric_rule && id.size() > 1 && id[0] == '0' && is_numeric(id))
        return err(Error{"invalid leading zero in " + what});
      out.emplace_back(id);
      // The cursor stays on the first character not taken, for run() to judge.
      if (at_end() || s_[i_] != '.') return out;
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Numeric identifiers compare by value (without overflow: by length once leading zeros are
// gone), then by text so that "01" and "1" are not equal; numeric ones sort before
// alphanumeric ones, which compare by ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    auto strip = [](std::string_view s) {
      std::size_t k = s.find_first_not_of('0');
      return k == s.npos ? std::string_view() : s.substr(k);
    };
    auto as = strip(a), bs = strip(b);
    if (as.size() != bs.size()) return as.size() <=> bs.size();
    if (auto c = as.compare(bs); c != 0) return c <=> 0;
    // Equal values with different text, such as "01" and "1", fall back to plain text order, where
    // "01" < "1".
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_list(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // With an equal common prefix the shorter list is less, so {"alpha"} < {"alpha", "1"} and an
  // empty build list is less than any other.
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

// Identifiers are kept as written, so the text round-trips, "+build.05" included.
std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release precedes the release itself.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_list(a.pre, b.pre); c != 0) return c;
  // Build metadata is the last tie-break, and operator== goes through this ordering, so "1.0.0+1"
  // and "1.0.0+01" are unequal.
  return compare_list(a.build, b.build);
}

Result<Version, Error> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace support::semver
