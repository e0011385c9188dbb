/*
 * Table test of the quoted debug form and of bidi detection, plus one case of
 * escape_bidi_controls.
 */
#include "support/debug_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

TEST(DebugForm, QuotesAndEscapesControlsAndBidirectionalControls) {
  struct Case {
    std::string text;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"plain caf\u00e9 \u05e9\u05dc\u05d5\u05dd", "\"plain caf\u00e9 \u05e9\u05dc\u05d5\u05dd\""},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("a\n\r\t\0\x1b\x7f", 7), R"("a\n\r\t\0\u{1b}\u{7f}")"},
      {"evil\u202egnp.exe", R"("evil\u{202e}gnp.exe")"},
      {"\u202a\u202b\u202c\u202d\u200e\u200f\u061c\u2066\u2067\u2068\u2069",
       R"("\u{202a}\u{202b}\u{202c}\u{202d}\u{200e}\u{200f}\u{61c}\u{2066}\u{2067}\u{2068}\u{2069}")"},
      // Neighbours of the controls, and a cut sequence, stay as they are.
      {"\u2029\u202f\u2065\u206a\u200d", "\"\u2029\u202f\u2065\u206a\u200d\""},
      {"cut \xe2\x80", "\"cut \xe2\x80\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.debug) << c.debug;
    const bool bidi = c.debug.find("\\u{2") != std::string::npos;
    EXPECT_EQ(has_bidi_control(c.text), bidi) << c.debug;
  }
  // Outside debug_quote, quotes and newlines are left as they are.
  EXPECT_EQ(escape_bidi_controls("a\u202eb\"\n"), "a\\u{202e}b\"\n");
}

}  // namespace
}  // namespace support
