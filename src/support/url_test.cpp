#include "support/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

namespace support::url {
namespace {

using nlohmann::json;

json load(const std::string& name) {
  std::ifstream in(std::string(VZ_SHARED_DIR) + "/testdata/wpt/" + name);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  return json::parse(in);
}

// Compares every getter named in `expected` with the URL; returns the mismatches as text.
std::string mismatches(const Url& url, const json& expected) {
  std::ostringstream out;
  auto check = [&](const char* key, const std::string& actual) {
    if (expected.contains(key) && expected[key].get<std::string>() != actual) {
      out << key << ": got '" << actual << "' want '" << expected[key].get<std::string>() << "'; ";
    }
  };
  check("href", url.href());
  check("protocol", url.protocol());
  check("username", url.username());
  check("password", url.password());
  check("host", url.host());
  check("hostname", url.hostname());
  check("port", url.port_text());
  check("pathname", url.pathname());
  check("search", url.search());
  check("hash", url.hash());
  check("origin", url.origin());
  return out.str();
}

// Runs one case of the URL data set; returns "" when the parser agrees with it.
std::string run_case(const json& c) {
  std::string input = c["input"].get<std::string>();
  std::optional<Url> base;
  if (!c["base"].is_null()) {
    auto parsed_base = Url::parse(c["base"].get<std::string>());
    if (!parsed_base) {
      return c.value("failure", false) ? "" : "base failed: " + parsed_base.error().reason;
    }
    base = *parsed_base;
  }
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (c.value("failure", false)) {
    if (url) return "parsed as " + url->href() + ", want failure";
    // A relative reference that no base can rescue must also fail against a base whose
    // path is opaque.
    if (c.value("relativeTo", "") == "non-opaque-path-base") {
      auto blank = Url::parse("about:blank");
      if (Url::parse(input, &*blank)) return "parsed against about:blank, want failure";
    }
    return "";
  }
  if (!url) return "failed: " + url.error().reason;
  return mismatches(*url, c);
}

struct KnownDifference {
  std::string input;
  std::string base;  // "" for none
  std::string reason;
};

// Cases where this parser knowingly differs from the data set.
const std::vector<KnownDifference> kKnownDifferences = {
};

TEST(Url, ConformsToTheUrlDataSet) {
  json data = load("urltestdata.json");
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& k : kKnownDifferences) known.insert({k.input, k.base});
  int passed = 0, differing = 0;
  for (const auto& c : data) {
    if (!c.is_object()) continue;
    std::string input = c["input"].get<std::string>();
    std::string base = c["base"].is_null() ? "" : c["base"].get<std::string>();
    std::string problem = run_case(c);
    bool listed = known.count({input, base}) > 0;
    if (problem.empty()) {
      ++passed;
      EXPECT_FALSE(listed) << "listed as a known difference but passes: '" << input << "' base '"
                           << base << "'";
    } else {
      ++differing;
      EXPECT_TRUE(listed) << "'" << input << "' base '" << base << "': " << problem;
    }
  }
  std::cout << "url data set: " << passed << " agree, " << differing << " known differences\n";
  EXPECT_EQ(static_cast<size_t>(differing), kKnownDifferences.size());
}

TEST(Url, PortSetterConformsToTheSetterDataSet) {
  json data = load("setters_tests.json");
  int count = 0;
  for (const auto& c : data["port"]) {
    std::string href = c["href"].get<std::string>();
    std::string value = c["new_value"].get<std::string>();
    SCOPED_TRACE(href + " <- '" + value + "'");
    auto url = Url::parse(href);
    ASSERT_TRUE(url) << url.error().reason;
    url->set_port_text(value);
    EXPECT_EQ(mismatches(*url, c["expected"]), "");
    ++count;
  }
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace support::url
