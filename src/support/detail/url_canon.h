// Pieces of the URL parser that URL patterns reuse to bring pattern text and match input into
// the form a parsed URL has (each function runs one part of the parser on a throwaway URL).
// Not for other callers: parse whole URLs with Url::parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/url.h"

namespace support::url::detail {

// UTF-8 to code points (each invalid sequence read as U+FFFD) and back.
std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view text);

bool is_special_scheme(std::string_view scheme);
std::optional<uint16_t> default_port(std::string_view scheme);
bool has_opaque_path(const Url& url);

// Username or password text, percent-encoded as the URL stores it.
std::string canonical_userinfo(std::string_view value);
// The host that the host part of a URL with this text would get (stopping at the first
// "/", "?" or "#"); a ":" outside brackets is an error. `special`: parse as a special
// scheme's domain or address, otherwise as an opaque host.
Result<std::string, ParseError> canonical_hostname(std::string_view value, bool special);
// The leading digits of `value` as a port; "" for the scheme's default port.
Result<std::string, ParseError> canonical_port(std::string_view value, std::string_view scheme);
// A hierarchical path with dot segments resolved, as a URL without a scheme keeps it.
std::string canonical_pathname(std::string_view value);
std::string canonical_opaque_pathname(std::string_view value);
std::string canonical_search(std::string_view value);
std::string canonical_hash(std::string_view value);

}  // namespace support::url::detail
