/*
 * Checks Glob only through its public side. A table of pattern and text pairs is compiled and
 * matched whole. A table of malformed patterns must each fail with an exact PatternError reason.
 * One many-star pattern is run against twenty thousand characters to show that matching stays
 * linear.
 */
#include "support/glob.h"

#include <gtest/gtest.h>

#include <string>

namespace support::glob {
namespace {

TEST(Glob, Matches) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // The cases cover anchoring to the whole text, splitting at stars, sets with a leading ']' or a
  // trailing '-' taken literally, both '!' and '^' as negation, and escapes. They also cover
  // multi-byte text, where '?' takes one decoded character but each invalid byte counts as a
  // character of its own.
  const Case cases[] = {
      {"*", "", true},
      {"*", "main", true},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main*", "main-2", true},
      {"*-settings", "window-settings", true},
      {"*-settings", "window-settings-x", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc-", false},
      {"**", "x", true},
      {"?", "", false},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"??", "\xC3\xA9", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "winx", false},
      {"win[!0-9]", "winx", true},
      {"win[^0-9]", "win7", false},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"[*?]", "?", true},
      {"tab-\xC3\xA9*", "tab-\xC3\xA9t\xC3\xA9", true},
      {"\xFF*", "\xFF\xFE", true},  // bytes that are no UTF-8 still match themselves
      // ... and only themselves: never the character their value names, nor an overlong form
      {"\xC3\x83", "\xC3", false},
      {"\xC3", "\xC3\x83", false},
      {"\xC3", "\xC3", true},
      {"?", "\xC3", true},
      {"\xE0\x80\x80", std::string(1, '\0'), false},
      {"\xE0\x80\x80", "\xE0\x80\x80", true},
      {"???", "\xE0\x80\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.pattern + "' ~ '" + c.text + "'");
    auto glob = Glob::create(c.pattern);
    // ASSERT returns from the whole test at the first pattern that fails to compile, so matches()
    // is never reached on an error value; the refusal reason is printed.
    ASSERT_TRUE(glob) << glob.error().reason;
    EXPECT_EQ(glob->matches(c.text), c.matches);
  }
}

TEST(Glob, MalformedPatternsSayWhy) {
  struct Case {
    std::string pattern;
    std::string reason;
  };
  const Case cases[] = {
      {"win[0-9", "unclosed character set"},   {"[", "unclosed character set"},
      {"[!", "unclosed character set"},        {"[z-a]", "reversed range in character set"},
      {"main\\", "pattern ends in an escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto glob = Glob::create(c.pattern);
    ASSERT_FALSE(glob);
    EXPECT_EQ(glob.error().reason, c.reason);
  }
}

// Many stars against a long near-miss: a backtracking matcher would try exponentially many
// splits; this one finishes at once.
TEST(Glob, ManyStarsAgainstLongText) {
  // Eight stars, each followed by 'a', then a final 'b'. Twenty thousand 'a's miss only at the
  // very end, and appending one 'b' turns the same text into a match.
  auto glob = Glob::create("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob->matches(std::string(20000, 'a')));
  EXPECT_TRUE(glob->matches(std::string(20000, 'a') + "b"));
}

}  // namespace
}  // namespace support::glob
