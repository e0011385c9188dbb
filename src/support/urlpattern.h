// URL patterns as pages write them ("http://localhost:*", "https://*.example.com/app/:id"):
// a pattern per URL component (protocol, username, password, hostname, port, pathname,
// search, hash), each compiled to a regular expression, and `test` to ask whether a URL
// matches all eight. Used to decide which page origins may call the app.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/url.h"

namespace support::urlpattern {

struct PatternError {
  std::string reason;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// A pattern or an input given component by component; absent components are "any" in a
// pattern and "" in an input. `base_url` fills components the others leave open.
struct Init {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search,
      hash, base_url;
};

struct Options {
  bool ignore_case = false;
};

// A compiled pattern. An immutable value: copy it freely, use it from any thread.
class UrlPattern {
 public:
  // From a pattern string such as "https://*.example.com/*"; a relative pattern needs
  // `base_url`.
  static Result<UrlPattern, PatternError> create(std::string_view pattern,
                                                 std::optional<std::string_view> base_url = {},
                                                 Options options = {});
  static Result<UrlPattern, PatternError> create(const Init& init, Options options = {});

  // Whether every component of the URL matches.
  bool test(const url::Url& url) const;
  // The same for URL text (resolved against `base_url` when given); text that is no URL
  // matches nothing.
  bool test(std::string_view url, std::optional<std::string_view> base_url = {}) const;
  bool test(const Init& input) const;

  // The normalised pattern text of each component.
  const std::string& protocol() const { return protocol_.pattern; }
  const std::string& username() const { return username_.pattern; }
  const std::string& password() const { return password_.pattern; }
  const std::string& hostname() const { return hostname_.pattern; }
  const std::string& port() const { return port_.pattern; }
  const std::string& pathname() const { return pathname_.pattern; }
  const std::string& search() const { return search_.pattern; }
  const std::string& hash() const { return hash_.pattern; }
  // Whether any component holds a regular expression of the pattern's author.
  bool has_regexp_groups() const;

  struct Component {
    std::string pattern;  // normalised pattern text
    std::regex regex;
    bool matches_all = false;  // the pattern is "*": the regular expression is not needed
    bool has_regexp_groups = false;
    bool matches(const std::string& value) const;
  };

 private:
  UrlPattern() = default;
  struct Values;
  bool test_values(const Values& values) const;

  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace support::urlpattern
