/*
 * Checks UrlPattern against a JSON data set of pattern cases and against hand-written cases. For
 * the data set, load rewrites lone surrogate escapes so the JSON parser accepts the file.
 * create_from and test_with call the overloads that match each case's argument shape, and run_case
 * turns every disagreement into text. Each disagreeing case must appear in kKnownDifferences, and
 * each listed case must still disagree. The other tests cover the origin patterns of the access
 * table, the exact error reasons, megabyte-long paths, and author regular expressions that must
 * match in bounded time.
 */
#include "support/urlpattern.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace support::urlpattern {
namespace {

using nlohmann::json;

// The data holds a few lone UTF-16 surrogates ("\uD83D "), which pages see as U+FFFD.
std::string replace_lone_surrogates(const std::string& text) {
  auto code_unit = [&](size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    return std::stoi(text.substr(i + 2, 4), nullptr, 16);
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character is copied unchanged.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    int unit = code_unit(i);
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // The escape that would follow a six-character escape, used to recognise a surrogate pair.
    int next = code_unit(i + 6);
    // A high surrogate followed by a low one is a valid pair: all 12 characters are kept, and i +=
    // 11 plus the loop's ++i steps past both escapes.
    if (high && next >= 0xDC00 && next <= 0xDFFF) {
      out += text.substr(i, 12);
      i += 11;
    } else if (high || low) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += text.substr(i, 2);  // any other escape, including an escaped backslash
      ++i;
    }
  }
  return out;
}

// If the file cannot be opened, only a failed expectation is recorded; json::parse then throws on
// the empty text, which ends the test.
json load(const std::string& name) {
  std::ifstream in(std::string(VZ_SHARED_DIR) + "/testdata/wpt/" + name);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

// Only keys present in the record are set, so absent ones stay nullopt, which a pattern reads as
// "any" and an input reads as ""; the key "baseURL" fills base_url.
Init to_init(const json& j) {
  Init init;
  auto get = [&](const char* key, std::optional<std::string>& field) {
    if (j.contains(key)) field = j[key].get<std::string>();
  };
  get("protocol", init.protocol);
  get("username", init.username);
  get("password", init.password);
  get("hostname", init.hostname);
  get("port", init.port);
  get("pathname", init.pathname);
  get("search", init.search);
  get("hash", init.hash);
  get("baseURL", init.base_url);
  return init;
}

// When "ignoreCase" is missing, case is respected.
Options to_options(const json& j) { return Options{j.value("ignoreCase", false)}; }

// Builds the pattern the way the page API's overloads read their arguments: (string),
// (string, base), (string, base, options), (string, options), (), (record), (record,
// options). Any other shape is refused.
std::optional<Result<UrlPattern, PatternError>> create_from(const json& args) {
  // No arguments gives a pattern whose components are all "any".
  if (args.empty()) return UrlPattern::create(Init{});
  const json& first = args[0];
  if (first.is_string()) {
    std::string text = first.get<std::string>();
    if (args.size() == 1) return UrlPattern::create(text);
    if (args[1].is_string()) {
      std::string base = args[1].get<std::string>();
      if (args.size() == 2) return UrlPattern::create(text, base);
      if (args.size() == 3 && args[2].is_object()) {
        return UrlPattern::create(text, base, to_options(args[2]));
      }
      // A string and a base followed by anything other than exactly one options object is refused;
      // run_case counts a refusal as a construction error.
      return std::nullopt;
    }
    if (args.size() == 2 && args[1].is_object()) {
      return UrlPattern::create(text, std::nullopt, to_options(args[1]));
    }
    return std::nullopt;
  }
  // A first argument that is not a string is read as a record.
  if (args.size() == 1) return UrlPattern::create(to_init(first));
  if (args.size() == 2 && args[1].is_object()) {
    return UrlPattern::create(to_init(first), to_options(args[1]));
  }
  return std::nullopt;
}

// The same for test(): (), (string), (string, base), (record).
std::optional<bool> test_with(const UrlPattern& pattern, const json& args) {
  // No arguments tests an input whose components are all "".
  if (args.empty()) return pattern.test(Init{});
  if (args[0].is_string()) {
    if (args.size() == 1) return pattern.test(args[0].get<std::string>());
    // The second argument is read as the base URL text, and any further arguments are not looked
    // at.
    return pattern.test(args[0].get<std::string>(), args[1].get<std::string>());
  }
  // A record followed by more arguments is refused.
  if (args.size() == 1) return pattern.test(to_init(args[0]));
  return std::nullopt;
}

// Runs one case of the pattern data set; returns "" when this implementation agrees.
std::string run_case(const json& c) {
  // nullopt means the argument shape was refused; a held Result that is false means create
  // reported an error.
  auto created = create_from(c["pattern"]);
  // The data set marks an expected construction error by giving a string as expected_obj.
  bool want_error = c.contains("expected_obj") && c["expected_obj"].is_string();
  if (!created || !*created) {
    if (want_error) return "";
    // Reports the reason from create, or "bad arguments" when the shape itself was refused.
    return "construction failed: " + (created ? created->error().reason : "bad arguments");
  }
  if (want_error) return "constructed, want an error";
  const UrlPattern& pattern = **created;
  std::ostringstream out;
  // The pairs hold references to the pattern's own strings, which stay valid while pattern lives.
  const std::pair<const char*, const std::string&> components[] = {
      {"protocol", pattern.protocol()}, {"username", pattern.username()},
      {"password", pattern.password()}, {"hostname", pattern.hostname()},
      {"port", pattern.port()},         {"pathname", pattern.pathname()},
      {"search", pattern.search()},     {"hash", pattern.hash()}};
  if (c.contains("expected_obj") && c["expected_obj"].is_object()) {
    for (const auto& [key, actual] : components) {
      // Only the components the case names are compared, as JSON against the actual text.
      if (c["expected_obj"].contains(key) && c["expected_obj"][key] != actual) {
        out << key << ": got '" << actual << "' want " << c["expected_obj"][key] << "; ";
      }
    }
  }
  if (c.contains("inputs")) {
    auto matched = test_with(pattern, c["inputs"]);
    // In expected_match a string means the call should fail, an object means a match, and any
    // other value means no match.
    const json& want = c["expected_match"];
    // A refused input agrees only when an error is expected.
    if (!matched) {
      if (!want.is_string()) out << "inputs refused, want a result; ";
    } else if (want.is_string()) {
      out << "tested, want an error; ";
    } else if (*matched != want.is_object()) {
      out << "test gave " << *matched << "; ";
    }
  }
  return out.str();
}

struct KnownDifference {
  std::string pattern;  // the case's "pattern" and "inputs" as JSON text
  std::string inputs;
  std::string reason;
};

// Cases where this implementation knowingly differs from the data set.
const std::vector<KnownDifference> kKnownDifferences = {
    {R"x([{"pathname":"/([[a-z]--a])"}])x", R"x([{"pathname":"/z"}])x",
     "class subtraction of the browsers' set notation: the regex library has no set notation"},
    {R"x([{"pathname":"/([\\d&&[0-1]])"}])x", R"x([{"pathname":"/0"}])x",
     "class intersection of the browsers' set notation: the regex library has no set notation"},
};

TEST(UrlPattern, ConformsToThePatternDataSet) {
  json data = load("urlpatterntestdata.json");
  // Cases are keyed by their "pattern" and "inputs" as compact JSON, as dump() prints them, so
  // each entry in kKnownDifferences must use exactly that text.
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& k : kKnownDifferences) known.insert({k.pattern, k.inputs});
  int passed = 0, differing = 0;
  for (const auto& c : data) {
    std::string pattern = c["pattern"].dump();
    // A case without inputs gets "" as its inputs key.
    std::string inputs = c.contains("inputs") ? c["inputs"].dump() : "";
    std::string problem = run_case(c);
    bool listed = known.count({pattern, inputs}) > 0;
    if (problem.empty()) {
      ++passed;
      // A listed case that now agrees fails the test, so the list cannot go stale.
      EXPECT_FALSE(listed) << "listed as a known difference but passes: " << pattern << " "
                           << inputs;
    } else {
      ++differing;
      EXPECT_TRUE(listed) << pattern << " " << inputs << ": " << problem;
    }
  }
  std::cout << "pattern data set: " << passed << " agree, " << differing << " known differences\n";
  // The count also catches listed entries absent from the data and duplicate entries in the list
  // (the set merges duplicates). For example, two entries with a single differing case gives 1
  // against 2.
  EXPECT_EQ(static_cast<size_t>(differing), kKnownDifferences.size());
}

// The origin patterns the app's access table uses.
TEST(UrlPattern, OriginPatterns) {
  struct Case {
    std::string pattern;
    std::string url;
    bool matches;
  };
  const Case cases[] = {
      {"http://localhost:*", "http://localhost:3000/x/?q#f", true},
      {"http://localhost:*", "http://localhost/", true},
      {"http://localhost:*", "http://LOCALHOST:80/", true},
      {"http://localhost:*", "https://localhost:3000/", false},
      {"http://localhost:*", "http://localhost.evil.test/", false},
      {"http://localhost:*", "http://user@localhost/", true},  // user info is left open
      {"http://localhost:*", "http://evil.test/?http://localhost:1/", false},
      {"https://*.example.com", "https://app.example.com/a/b", true},
      {"https://*.example.com", "https://a.b.example.com/", true},
      {"https://*.example.com", "https://example.com/", false},
      {"https://*.example.com", "https://app.example.com:8443/", false},
      {"https://*.example.com", "https://app.example.com.evil.test/", false},
      {"https://*.example.com", "http://app.example.com/", false},
      {"http://*.example.test:*", "http://a.example.test:5173/", true},
      {"http://*.example.test:*", "http://a.example.test/", true},
      {"http://*.example.test:*", "http://example.test:1/", false},
      {"http://localhost:*/app/:id", "http://localhost:1/app/7", true},
      {"http://localhost:*/app/:id", "http://localhost:1/app/7/x", false},
  };
  // Each case goes through both test overloads, and the text and the parsed Url must give the same
  // answer.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.url);
    auto pattern = UrlPattern::create(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().reason;
    EXPECT_EQ(pattern->test(c.url), c.matches);
    auto url = url::Url::parse(c.url);
    ASSERT_TRUE(url);
    EXPECT_EQ(pattern->test(*url), c.matches);
  }
  // Text that does not parse as a URL matches nothing, even against an open pattern.
  EXPECT_FALSE(UrlPattern::create("http://localhost:*")->test("not a url"));
}

TEST(UrlPattern, ErrorsSayWhy) {
  struct Case {
    std::string pattern;
    std::string reason;
  };
  const Case cases[] = {
      {"/app/*", "relative pattern '/app/*' without a base URL"},
      {"http://h/:a/:a", "duplicate group name 'a'"},
      {"http://h/{a", "invalid pattern"},
      {"http://h/(a", "invalid pattern"},
      {"http://h/(\\m)", "invalid regular expression in '/(\\m)'"},
      {"http://h/([a)", "invalid regular expression in '/([a)'"},
      // Back-references, which only a backtracking matcher follows
      {"http://h/(a|b)-(\\1)", "invalid regular expression in '/(a|b)-(\\1)'"},
      {"http://h/:x(a)-(\\k<x>)", "invalid regular expression in '/:x(a)-(\\k<x>)'"},
      // Numbers the regular-expression library would overflow reading
      {"http://h/(a)(\\5555555555555555555555)",
       "invalid regular expression in '/(a)(\\5555555555555555555555)'"},
      {"http://h/(a{1,5555555555555555555555})",
       "invalid regular expression in '/(a{1,5555555555555555555555})'"},
      {"http://h:99999/", "invalid port number"},
      {"http://a b/", "invalid domain"},
  };
  // Reasons are compared as exact strings, so changing any message breaks these cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = UrlPattern::create(c.pattern);
    ASSERT_FALSE(pattern);
    EXPECT_EQ(pattern.error().reason, c.reason);
  }
  auto relative = UrlPattern::create("/app/*", "http://localhost:3000/x");
  ASSERT_TRUE(relative) << relative.error().reason;
  EXPECT_TRUE(relative->test("http://localhost:3000/app/1"));
  EXPECT_FALSE(relative->test("http://localhost:3001/app/1"));
}

// Matching takes time linear in the input and no stack, however long the URL.
TEST(UrlPattern, LongInputIsMatchedWithoutRecursion) {
  // 1 << 20 = 1,048,576 'a' characters in a single path segment.
  const std::string long_path(1 << 20, 'a');
  struct Case {
    std::string pattern;
    std::string path;
    bool matches;
  };
  // By these cases, ":x" takes one segment, so an extra "/b" fails. With "*" it takes several
  // segments, but a trailing "/" leaves an empty segment that fails.
  const Case cases[] = {
      {"http://localhost:*/:x", long_path, true},
      {"http://localhost:*/:x", long_path + "/b", false},
      {"http://localhost:*/:x*", long_path + "/b", true},
      {"http://localhost:*/:x*", long_path + "/b/", false},
      {"http://localhost:*/a*", long_path, true},
      {"http://localhost:*/a*", "b" + long_path, false},
      {"http://*:*/*a", long_path, true},
      {"http://*:*/*a", long_path + "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto pattern = UrlPattern::create(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().reason;
    EXPECT_EQ(pattern->test("http://localhost:1/" + c.path), c.matches);
  }
}

// Patterns with the author's own regular expressions: repeated groups that a backtracking
// matcher explores in exponential time when the value fails to match, and back-references,
// which only a backtracking matcher can follow.
TEST(UrlPattern, RegularExpressionGroupsMatchInBoundedTime) {
  // Twenty-four '*' characters follow a group below. The 40-'a' inputs lack the final part, which
  // is the failing case that would be exponential on a backtracking matcher.
  const std::string stars(24, '*');
  struct Case {
    std::string pattern;
    std::string url;
    bool matches;
  };
  const Case cases[] = {
      {"http://localhost:*/(a|b)" + stars + "c", "http://localhost:1/" + std::string(40, 'a'),
       false},
      {"http://localhost:*/(a|b)" + stars + "c", "http://localhost:1/abbac", true},
      {"http://localhost:*/(a)" + stars + "/x" + stars,
       "http://localhost:1/" + std::string(40, 'a'), false},
      {"http://localhost:*/((?:a+)+)x", "http://localhost:1/" + std::string(40, 'a'), false},
      {"http://localhost:*/((?:a+)+)x", "http://localhost:1/aaax", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " " + c.url);
    auto pattern = UrlPattern::create(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error().reason;
    EXPECT_EQ(pattern->test(c.url), c.matches);
  }
}

}  // namespace
}  // namespace support::urlpattern
