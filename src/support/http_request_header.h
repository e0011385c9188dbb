// The header of an HTTP/1.x request as the listener receives it: where it ends in the bytes
// received so far, and what it says (the request, whether the connection stays open, the
// length of the body to skip) or the status that refuses it. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_listener.h"

namespace support::http_listener {

// The names a server answers to and its port, which a request's "Host" must name.
struct OwnHost {
  const std::vector<std::string>& names;
  uint16_t port;
};

// What the header of one request says, or the status that refuses it.
struct ParsedRequest {
  int refusal = 0;  // 0: a request to hand to the handler
  Request request;
  bool keep_alive = true;
  uint64_t body_length = 0;  // body bytes that follow the header, to be skipped
};

// Parses a request header (the request line and the fields, the blank line after them
// optional). Refuses with 400 a malformed request line or field and two different body
// lengths; when `own` is given, also a missing, repeated or malformed Host, and with 421 a
// Host that names another host or port than `own` (a Host without a port names port 80);
// with 413 a body in chunks or longer than kMaxSkippedBody.
ParsedRequest parse_header(std::string_view header, const OwnHost* own = nullptr);

// Where the header in `data` ends (the index just past its blank line), if all of it is
// there. Lines may end with "\r\n" or "\n".
std::optional<size_t> header_end(std::string_view data);

}  // namespace support::http_listener
