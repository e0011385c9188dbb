/*
 * Tests semver parsing, printing and precedence: valid texts must print back unchanged, each
 * malformed text must fail with its exact reason, and every pair from an increasing list must
 * compare as their positions do.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace support::semver {
namespace {

TEST(Semver, ParsesPartsAndPrintsCanonicalText) {
  // The build "05" is accepted and kept, since the leading-zero rule covers pre-release
  // identifiers only.
  auto v = parse("0.84.0-rc.1+build.05");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 84u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "05"}));
  EXPECT_EQ(v->to_string(), "0.84.0-rc.1+build.05");

  // 18446744073709551615 is the largest 64-bit value and so the biggest number accepted; "0A" is
  // alphanumeric, so its leading zero is allowed.
  for (const char* text : {"0.84.0", "1.0.0-alpha-1.x-y.0", "18446744073709551615.0.0",
                           "1.0.0+20130313144700", "1.0.0-0A.is.legal"}) {
    SCOPED_TRACE(text);
    auto p = parse(text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->to_string(), text);
  }
}

TEST(Semver, RejectsMalformedTextWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // Each reason says where the cursor stopped: "0." ends while a minor number is expected, "0.84"
  // ends after one, "1.0.0-a_b" has read "a" before '_', and "é" stops the identifier before any
  // byte is taken.
  const std::vector<Case> cases = {
      {"", "empty string, expected a semantic version"},
      {"v0.84.0", "unexpected character 'v' while parsing major version number"},
      {"0.84", "unexpected end of input after minor version number"},
      {"0.", "unexpected end of input while parsing minor version number"},
      {"0,84.0", "unexpected character ',' after major version number"},
      {"01.0.0", "invalid leading zero in major version number"},
      {"1.0.00", "invalid leading zero in patch version number"},
      {"18446744073709551616.0.0", "major version number is too large"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1.0.0 ", "unexpected character ' ' after patch version number"},
      {"1.0.0-01", "invalid leading zero in pre-release identifier"},
      {"1.0.0-", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
      {"1.0.0-a_b", "unexpected character '_' after pre-release identifier"},
      {"1.0.0-\xC3\xA9", "unexpected character '\xC3\xA9' in pre-release identifier"},
      {"1.0.0+", "empty identifier segment in build metadata identifier"},
      {"1.0.0+a+b", "unexpected character '+' after build metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse(c.text);
    // The streamed text is evaluated only when the assertion fails, that is when r holds a value,
    // so the dereference is valid there.
    ASSERT_FALSE(r) << r->to_string();
    EXPECT_EQ(r.error().text(), c.reason);
  }
  EXPECT_EQ(parse("0.84").error().debug(),
            "Error(\"unexpected end of input after minor version number\")");
}

TEST(Semver, Precedence) {
  // Strictly increasing: the precedence example list of semantic versioning, then build
  // metadata as the last tie-break.
  const std::vector<const char*> ordered = {
      "0.84.0",           "0.84.0+1",     "0.84.0+2",     "0.84.0+10",
      "0.84.0+a",         "0.84.1",       "1.0.0-alpha",  "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta",   "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",       "1.0.0-rc.1+b", "1.0.0",        "1.0.0+01",
      "1.0.0+1.a",        "2.0.0",        "2.1.0",        "2.1.1",
      "10.0.0",
  };
  std::vector<Version> versions;
  for (const char* text : ordered) versions.push_back(*parse(text));
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      SCOPED_TRACE(std::string(ordered[i]) + " vs " + ordered[j]);
      // Position order is the expected order, so every pair, both ways and on the diagonal, must
      // compare as i <=> j.
      EXPECT_EQ(versions[i] <=> versions[j], i <=> j);
    }
  }
  // Numeric build identifiers equal in value still differ in text.
  EXPECT_NE(*parse("1.0.0+1"), *parse("1.0.0+01"));
  EXPECT_EQ(*parse("1.0.0+1"), *parse("1.0.0+1"));
}

}  // namespace
}  // namespace support::semver
