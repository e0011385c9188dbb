/*
 * Checks the URL parser against the shared web-platform JSON data sets and against hand-written
 * cases. The data-set tests load each file from the shared test data directory, parse each case's
 * input (against its base when one is given) and compare every getter the case names through
 * mismatches. Further tests cover set_port and set_port_text, the exact reason strings of parse
 * errors, international host names, very large or malformed input, and a seeded random round trip
 * through href(). A data-set case that disagrees must be listed in kKnownDifferences, and a listed
 * case that agrees fails the test too.
 */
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

// A file that cannot be opened is recorded as a test failure, but execution continues into
// json::parse on that stream.
json load(const std::string& name) {
  std::ifstream in(std::string(VZ_SHARED_DIR) + "/testdata/wpt/" + name);
  EXPECT_TRUE(in.good()) << "cannot open " << name;
  return json::parse(in);
}

// Compares every getter named in `expected` with the URL; returns the mismatches as text.
std::string mismatches(const Url& url, const json& expected) {
  std::ostringstream out;
  // Keys absent from `expected` are skipped, so a case that names only a few getters is checked on
  // those alone; a present key whose value is not a string makes get<std::string> throw.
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
  // The data sets give the port as text, so it is compared through port_text, which is "" both
  // when no port is present and when it equals the scheme's default.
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
  // A null base means the input must parse as an absolute URL; a base that itself fails counts as
  // agreement only when the case expects failure.
  if (!c["base"].is_null()) {
    auto parsed_base = Url::parse(c["base"].get<std::string>());
    if (!parsed_base) {
      return c.value("failure", false) ? "" : "base failed: " + parsed_base.error().reason;
    }
    base = *parsed_base;
  }
  // The optional base is passed as a pointer to its value, or nullptr when the case has none.
  auto url = Url::parse(input, base ? &*base : nullptr);
  if (c.value("failure", false)) {
    // For a failure case any successful parse is a disagreement, reported with the href it
    // produced.
    if (url) return "parsed as " + url->href() + ", want failure";
    // A relative reference that no base can rescue must also fail against a base whose
    // path is opaque.
    if (c.value("relativeTo", "") == "non-opaque-path-base") {
      auto blank = Url::parse("about:blank");
      if (Url::parse(input, &*blank)) return "parsed against about:blank, want failure";
    }
    return "";
  }
  // Reaching here means the case expects success, so a parse error is a disagreement that carries
  // the parser's reason.
  if (!url) return "failed: " + url.error().reason;
  return mismatches(*url, c);
}

// Identifies a data-set case by its input and base text; the reason is for readers only and takes
// no part in matching.
struct KnownDifference {
  std::string input;
  std::string base;  // "" for none
  std::string reason;
};

// Cases where this parser knowingly differs from the data set.
const std::vector<KnownDifference> kKnownDifferences = {};

// The closing EXPECT_EQ also fails when kKnownDifferences holds the same input and base twice,
// because the set collapses duplicates while the count of differing cases does not.
TEST(Url, ConformsToTheUrlDataSet) {
  json data = load("urltestdata.json");
  std::set<std::pair<std::string, std::string>> known;
  for (const auto& k : kKnownDifferences) known.insert({k.input, k.base});
  int passed = 0, differing = 0;
  for (const auto& c : data) {
    // Entries of the data set that are not objects are skipped and counted neither way.
    if (!c.is_object()) continue;
    std::string input = c["input"].get<std::string>();
    // A null base is turned into "" to match KnownDifference's convention for "no base".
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
  // With the list empty, each differing case fails twice: once on its own line and once here.
  EXPECT_EQ(static_cast<size_t>(differing), kKnownDifferences.size());
}

// Each case in the "port" group gives an href, the text assigned to the port and the getters
// expected afterwards.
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
  // Guards against a missing or empty "port" group letting the loop pass without checking
  // anything.
  EXPECT_GT(count, 0);
}

// Port replacement as the app applies it to tab and menu URLs: set, drop the scheme's default,
// refuse URLs that cannot carry a port, never touch the host.
TEST(Url, SetPortReplacesOnlyThePort) {
  struct Case {
    std::string url;
    uint16_t port;
    std::string want;  // "" = refused
  };
  const Case cases[] = {
      {"http://localhost/x/", 8080, "http://localhost:8080/x/"},
      {"http://localhost:3000/", 80, "http://localhost/"},
      {"https://localhost:3000/a?q#f", 443, "https://localhost/a?q#f"},
      {"https://example.com/", 80, "https://example.com:80/"},
      {"http://user:pw@127.0.0.1:1/p", 3001, "http://user:pw@127.0.0.1:3001/p"},
      {"http://[::1]/", 9000, "http://[::1]:9000/"},
      {"ws://h/", 80, "ws://h/"},
      {"about:blank", 8080, ""},
      {"file:///tmp/x", 8080, ""},
      {"file://server/share", 8080, ""},
      {"sc:///p", 8080, ""},
      {"mailto:a@b", 25, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " + " + std::to_string(c.port));
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << url.error().reason;
    // The copy lets a refusal be checked as leaving every field unchanged, since the defaulted
    // operator== compares all members, href_ included.
    const Url before = *url;
    auto set = url->set_port(c.port);
    if (c.want.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), SetPortError::CannotHavePort);
      EXPECT_TRUE(url->cannot_have_port());
      EXPECT_EQ(*url, before);
      continue;
    }
    ASSERT_TRUE(set);
    EXPECT_EQ(url->href(), c.want);
    EXPECT_EQ(url->hostname(), before.hostname());
    // Comparing whole records, not only href(), catches a setter that updates the stored text but
    // leaves port_ inconsistent with it.
    EXPECT_EQ(*url, *Url::parse(c.want)) << "the record must equal a fresh parse of its text";
  }
}

// Removing the port also removes the ":port" suffix from both host() and href().
TEST(Url, SetPortNulloptRemovesThePort) {
  auto url = Url::parse("http://localhost:3000/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port(), 3000);
  ASSERT_TRUE(url->set_port(std::nullopt));
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->port_text(), "");
  EXPECT_EQ(url->href(), "http://localhost/x");
  EXPECT_EQ(url->host(), "localhost");
}

TEST(Url, ErrorsSayWhy) {
  struct Case {
    std::string input;
    std::string reason;
  };
  // Reasons are matched as exact strings: 65536 is one beyond the 16-bit range, a twenty-digit
  // port must not overflow into a different error, and "8o" stops at a letter.
  const Case cases[] = {
      {"/relative", "relative URL without a base"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:99999999999999999999/", "invalid port number"},
      {"http://h:8o/", "invalid port number"},
      {"http://[1::2::3]/", "invalid IPv6 address"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://user@/", "missing host"},
      {"http:///", "missing host"},
      {"http://a b/", "invalid domain"},
      {"sc://a<b/", "invalid host"},
      {"http://\xEF\xB7\x90/", "invalid domain"},  // U+FDD0 is no domain character
      {"http://%C2%AD/", "empty host"},            // a soft hyphen maps to nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url) << url->href();
    EXPECT_EQ(url.error().reason, c.reason);
  }
  // about:blank has an opaque path, so even a plain relative name like "x" cannot be resolved
  // against it.
  auto opaque = Url::parse("about:blank");
  ASSERT_TRUE(opaque);
  auto url = Url::parse("x", &*opaque);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().reason, "relative URL against a base that cannot have one");
}

// International names: browsers keep deviation characters such as "ß" (nontransitional
// processing) and allow symbols that the DNS protocol's own rules would refuse.
TEST(Url, InternationalDomainNames) {
  struct Case {
    std::string input;
    // An empty expected hostname means the parse must fail.
    std::string hostname;  // "" = parse fails
  };
  const Case cases[] = {
      {"http://Bücher.example/", "xn--bcher-kva.example"},
      {"http://faß.de/", "xn--fa-hia.de"},
      {"http://βόλος.gr/", "xn--nxasmm1c.gr"},
      {"http://\xE2\x98\x83.net/", "xn--n3h.net"},
      {"http://EXAMPLE.xn--n3h/", "example.xn--n3h"},
      {"http://\xEF\xBC\xA7\xEF\xBD\x8F.com/", "go.com"},  // fullwidth letters
      {"http://a\xE3\x80\x82"
       "b/",
       "a.b"},  // ideographic full stop
      {"http://a\xE2\x80\x8D"
       "b.com/",
       ""},  // joiner without context
      {"http://\xD7\x90"
       "1.com/",
       "xn--1-zhc.com"},                         // right-to-left label, digit last
      {"http://a\xD7\x90.com/", ""},             // left-to-right label with RTL letter
      {"http://\xD7\x90\xE2\x98\x83.com/", ""},  // the same with a symbol
      {"http://\xC3\xBC.xn--a-0hc.com/", ""},    // ... or spelt in punycode
      {"http://\xC3\xBC.xn--n3h/", "xn--tda.xn--n3h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (c.hostname.empty()) {
      EXPECT_FALSE(url) << url->href();
      continue;
    }
    ASSERT_TRUE(url) << url.error().reason;
    EXPECT_EQ(url->hostname(), c.hostname);
  }
}

// Hostile input ends in a URL or an error, never a crash: run these under the sanitizers.
TEST(Url, HostileInputIsHandled) {
  // A path of 1 << 20 = 1,048,576 bytes must come back unchanged with only the leading slash
  // added.
  const std::string long_path(1 << 20, 'a');
  auto url = Url::parse("http://h/" + long_path);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/" + long_path);

  std::string dots = "http://h/";
  // Each "%2e%2E/" counts as a ".." segment just like "../"; 100,000 of them applied at the root
  // pop nothing, leaving the path "/x".
  for (int i = 0; i < 100000; ++i) dots += (i % 2) ? "../" : "%2e%2E/";
  url = Url::parse(dots + "x?q");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://h/x?q");

  // A one-mebibyte ASCII host is accepted and kept at full length.
  url = Url::parse("http://" + std::string(1 << 20, 'b') + "/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->hostname().size(), size_t{1} << 20);

  std::string long_label = "http://";
  // 10,000 copies of "ü" form a single 20,000-byte label, which is refused with "invalid domain".
  for (int i = 0; i < 10000; ++i) long_label += "\xC3\xBC";
  EXPECT_EQ(Url::parse(long_label).error().reason, "invalid domain");

  // Input of 100,000 colons inside brackets must fail as an IPv6 address rather than exhaust the
  // parser.
  std::string long_ipv6 = "http://[" + std::string(100000, ':') + "]/";
  EXPECT_EQ(Url::parse(long_ipv6).error().reason, "invalid IPv6 address");

  struct Case {
    std::string input;
    std::string href;  // "" = fails
  };
  using namespace std::string_literals;
  // Expected results show four replacement characters for the five bytes of the first input and
  // three for the encoded surrogate; leading zeros are absorbed in a port and in a hex IPv4 part,
  // while a thousand nines as host fail.
  const Case cases[] = {
      {"http://h/\xFF\xC0\x80\xE2\x82", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},  // a surrogate
      {"http://\xFF/", ""},
      {"http://%FF/", ""},
      {"\0http://h/a\0b?\0#\0x\0\0"s, "http://h/a%00b?%00#%00x"},  // outer C0 trimmed
      {"http://a\0b/"s, ""},
      {"sc://a\0b/"s, ""},
      {"\0\0\0"s, ""},
      {"http://h:" + std::string(1000, '0') + "8080/", "http://h:8080/"},
      {"http://0x" + std::string(1000, '0') + "1/", "http://0.0.0.1/"},
      {"http://" + std::string(1000, '9') + "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    auto parsed = Url::parse(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(parsed) << parsed->href();
    } else {
      ASSERT_TRUE(parsed) << parsed.error().reason;
      EXPECT_EQ(parsed->href(), c.href);
    }
  }
}

// Whatever a parse accepts, its text parses back to the same URL.
TEST(Url, SerializationParsesBackToTheSameUrl) {
  // Fragments chosen to combine into scheme starts, slashes and backslashes, dot segments, host
  // delimiters, IP literals, a drive letter, non-ASCII and invalid bytes, whitespace, stray
  // percent signs, NUL and punycode prefixes.
  const std::vector<std::string> pieces = {"http:",
                                           "file:",
                                           "sc:",
                                           "blob:",
                                           "/",
                                           "\\",
                                           "//",
                                           "..",
                                           ".",
                                           "%2e",
                                           "?",
                                           "#",
                                           "@",
                                           ":",
                                           "[",
                                           "]",
                                           "::1",
                                           "1.2",
                                           "0x",
                                           "a",
                                           "C|",
                                           "\xC3\xBC",
                                           "\xE2\x98\x83",
                                           " ",
                                           "\t",
                                           "%",
                                           "%41",
                                           std::string("\0", 1),
                                           "80",
                                           "\xFF",
                                           "xn--",
                                           "localhost",
                                           "\xE3\x80\x82"};
  auto base = Url::parse("http://user:pw@example.com:8/a/b?q#f");
  auto file_base = Url::parse("file:///C:/dir/file");
  ASSERT_TRUE(base && file_base);
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, so every run builds the same 20,000 inputs;
  // each call yields 15 bits, 0 to 32767.
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // Each input joins 1 to 10 pieces.
    int length = 1 + static_cast<int>(next() % 10);
    for (int j = 0; j < length; ++j) input += pieces[next() % pieces.size()];
    // Each input is tried with no base, with an http base carrying credentials, port, query and
    // fragment, and with a file base holding a drive letter.
    const Url* bases[] = {nullptr, &*base, &*file_base};
    for (const Url* b : bases) {
      auto url = Url::parse(input, b);
      if (!url) continue;
      ++parsed;
      // The href is absolute, so it is re-parsed without any base and must reproduce itself
      // exactly.
      auto again = Url::parse(url->href());
      ASSERT_TRUE(again) << "'" << input << "' -> " << url->href() << ": " << again.error().reason;
      EXPECT_EQ(again->href(), url->href()) << "'" << input << "'";
    }
  }
  // Ensures enough random inputs are accepted that the round-trip check is not vacuous.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace support::url
