// URL patterns as pages write them ("http://localhost:*", "https://*.example.com/app/:id"):
// a pattern per URL component (protocol, username, password, hostname, port, pathname,
// search, hash), each compiled to a regular expression, and `test` to ask whether a URL
// matches all eight. Used to decide which page origins may call the app.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/url.h"

namespace support::urlpattern {

namespace detail {
class PatternComponent;  // the compiled pattern of one URL component
}

struct PatternError {
  std::string reason;
  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// A pattern or an input given component by component; absent components are "any" in a
// pattern and "" in an input. `base_url` fills components the others leave open.
struct Init {
  std::optional<std::string> protocol, username, password, hostname, port, pathname, search, hash,
      base_url;
};

struct Options {
  bool ignore_case = false;
};

// A compiled pattern. An immutable value: copy it freely (copies share the compiled
// components), use it from any thread.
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
  const std::string& protocol() const;
  const std::string& username() const;
  const std::string& password() const;
  const std::string& hostname() const;
  const std::string& port() const;
  const std::string& pathname() const;
  const std::string& search() const;
  const std::string& hash() const;
  // Whether any component holds a regular expression of the pattern's author.
  bool has_regexp_groups() const;

 private:
  UrlPattern() = default;
  struct Values;
  bool test_values(const Values& values) const;

  // Protocol, username, password, hostname, port, pathname, search, hash. Immutable once
  // built, so copies of a pattern share them.
  std::array<std::shared_ptr<const detail::PatternComponent>, 8> components_;
};

}  // namespace support::urlpattern
