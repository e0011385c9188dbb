/*
 * Tests the JSON forms of AppState and VersionInfo against tables of cases. Each loop labels its
 * failures with SCOPED_TRACE so the failing input is shown. Reading is checked for both the object
 * and the two-element array forms, and every rejection is checked by its exact error text,
 * including line and column. Writing is checked by exact text and by reading the result back with
 * from_str. The cache's error::Error must keep the JSON error's text unchanged.
 */
#include "plugin/app_cache/models.h"

#include <gtest/gtest.h>

#include "plugin/app_cache/error.h"

namespace window_manager_plugin::app_cache::models {
namespace {

TEST(AppStateTest, ReadsValidTexts) {
  // A null port reads the same as an absent one, and unknown keys are skipped even when nested. A
  // repeated key inside "versions" keeps the last value ("a": "3"). Ports 0 and 65535 mark both
  // ends of the u16 range.
  struct Case {
    const char* text;
    AppState expected;
  } cases[] = {
      {R"({"versions": {}})", {}},
      {R"({"versions": {}, "httpPort": null})", {}},
      {R"( {"other": [1, {"x": 2}], "versions": {"a": "1"}, "httpPort": 8080} )",
       {{{"a", "1"}}, 8080}},
      {R"({"versions": {"a": "1", "b": "2", "a": "3"}, "httpPort": 0})",
       {{{"a", "3"}, {"b", "2"}}, 0}},
      {R"({"versions": {"a": "1"}, "httpPort": 65535})", {{{"a", "1"}}, 65535}},
      {R"([{"a": "1"}, 8080])", {{{"a", "1"}}, 8080}},
      {R"([{}, null])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = AppState::from_str(c.text);
    // A failed ASSERT ends the whole test, so the cases after it do not run. The streamed error
    // text shows why reading failed.
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, c.expected);
  }
}

TEST(AppStateTest, InvalidTextsYieldNothing) {
  // A port must be a JSON integer within u16, so 8080.0 and 8e3 fail even though their values are
  // whole. A repeated top-level "versions" is rejected, unlike a repeated name inside it. The
  // array form needs exactly two elements.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"versions": {"a": "1"}, "httpPort": 70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 42"},
      {R"({"versions": {"a": "1"}, "httpPort": -1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 39"},
      {R"({"versions": {"a": "1"}, "httpPort": "8080"})",
       "invalid type: string \"8080\", expected u16 at line 1 column 43"},
      {R"({"versions": {}, "httpPort": 8080.0})",
       "invalid type: floating point `8080.0`, expected u16 at line 1 column 35"},
      {R"({"versions": {}, "httpPort": 8e3})",
       "invalid type: floating point `8000.0`, expected u16 at line 1 column 32"},
      {R"({"httpPort": 8080})", "missing field `versions` at line 1 column 18"},
      {R"({"versions": {"a": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"versions": {}, "versions": {}})", "duplicate field `versions` at line 1 column 27"},
      {R"([{"a": "1"}])",
       "invalid length 1, expected struct AppState with 2 elements at line 1 column 12"},
      {R"([{}, 1, 2])", "invalid length 3, expected fewer elements in array at line 1 column 10"},
      {R"("state")", "invalid type: string \"state\", expected struct AppState at line 1 column 7"},
      {R"({"versions": {}} x)", "trailing characters at line 1 column 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto state = AppState::from_str(c.text);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), c.error);
    // Passed on as the cache error, the text is the JSON error's own.
    EXPECT_EQ(error::Error(state.error()).text(), c.error);
  }
}

TEST(AppStateTest, WritesPrettyTextWithVersionsFirstAndNoPortWhenAbsent) {
  struct Case {
    AppState state;
    const char* text;
  } cases[] = {
      {{{{"a", "1"}}, 8080},
       "{\n  \"versions\": {\n    \"a\": \"1\"\n  },\n  \"httpPort\": 8080\n}"},
      {{{{"a", "1"}}, std::nullopt}, "{\n  \"versions\": {\n    \"a\": \"1\"\n  }\n}"},
      {{{}, 0}, "{\n  \"versions\": {},\n  \"httpPort\": 0\n}"},
  };
  // Reading the written text back must give the same state, so every written form is also a
  // readable one.
  for (const Case& c : cases) {
    auto text = c.state.to_string_pretty();
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(*AppState::from_str(*text), c.state);
  }
  // "\xff" is not valid UTF-8, so writing fails, and the failure comes through as a cache error of
  // kind Json.
  auto bad = AppState{{{"a", "\xff"}}, std::nullopt}.to_string_pretty();
  ASSERT_FALSE(bad);
  EXPECT_EQ(error::Error(bad.error()).kind(), error::Error::Kind::Json);
}

TEST(VersionInfoTest, ReadsBothFormsAndRequiresBothKeys) {
  std::string text = R"({"assetBaseUrls": [], "versions": {"shell": "2.0"}, "extra": true})";
  // The std::string converts to std::span<const char> implicitly. The unknown key "extra" is
  // skipped.
  auto info = VersionInfo::from_bytes(text);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (VersionInfo{{}, {{"shell", "2.0"}}}));

  // URLs are kept exactly as given, trailing "/" included, and debug lists versions in key order.
  std::string array = R"([["https://a/", "https://b"], {"x": "1", "shell": "2.0"}])";
  info = VersionInfo::from_bytes(array);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(
      info->debug(),
      R"(VersionInfo { asset_base_urls: ["https://a/", "https://b"], versions: {"shell": "2.0", "x": "1"} })");

  // Both keys are required in object form, and the array form needs both elements.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"versions": {}})", "missing field `assetBaseUrls` at line 1 column 16"},
      {R"({"assetBaseUrls": ["a"]})", "missing field `versions` at line 1 column 24"},
      {R"([[]])",
       "invalid length 1, expected struct VersionInfo with 2 elements at line 1 column 4"},
      {R"({"assetBaseUrls": "a", "versions": {}})",
       "invalid type: string \"a\", expected a sequence at line 1 column 21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bad = VersionInfo::from_bytes(c.text);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.error);
  }
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::models
