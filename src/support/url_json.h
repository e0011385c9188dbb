// JSON form of a URL: a string holding the URL's text. Reading parses the string as an
// absolute URL and fails with the URL parser's own reason ("relative URL without a base"),
// positioned at the string; writing gives href().
#pragma once

#include "support/json.h"
#include "support/url.h"

namespace support::json {

template <>
struct Traits<url::Url> {
  static constexpr std::string_view expected = "a URL string";
  static Result<url::Url, Error> read(const Value& v) {
    if (v.kind() != Value::Kind::String) return err(v.invalid_type(expected));
    auto parsed = url::Url::parse(v.as_string());
    if (!parsed) return err(v.error(parsed.error().reason));
    return std::move(*parsed);
  }
  static nlohmann::ordered_json write(const url::Url& u) { return u.href(); }
};

}  // namespace support::json
