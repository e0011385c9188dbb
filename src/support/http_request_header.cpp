/*
 * Splits and checks the header of an HTTP/1.x request. header_end finds where the header stops in
 * the bytes received so far, and parse_header reads the request line and the fields into a
 * ParsedRequest, or into a refusal status. The helpers in the unnamed namespace test token
 * characters, compare text without regard to letter case, look for a token in a comma list, and
 * judge a Host value against the server's own names and port. No state is kept between calls.
 */
#include "support/http_request_header.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace support::http_listener {
namespace {

// Letters, digits and the listed punctuation; callers cast to unsigned char so isalnum always gets
// an argument in range.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty string is no token, so an empty method or field name is refused.
bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Walks the comma-separated items, trims spaces and tabs from each, and compares without regard to
// case; an item of only blanks matches nothing. Example: "upgrade, CLOSE " finds "close" in its
// second item.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a != std::string_view::npos && equals_ignoring_case(item.substr(a, b - a + 1), token))
      return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The refusal a "Host" value earns: 0 when it names one of `own.names` (letter case aside)
// and `own.port` (a value without a port names port 80), 421 when it names another host or
// port, 400 when it is no host name and port at all.
int host_refusal(std::string_view host, const OwnHost& own) {
  // host = name [ ":" [ port ] ], the name of an IPv6 address in brackets.
  std::string_view name = host, port_text;
  // For a bracketed name, `colon` first points at the closing bracket and is then moved past it;
  // otherwise it is the first colon. Example: "[::1]:8080" gives 4, then 5, so the name is "[::1]"
  // and the port text is "8080". "localhost:" leaves an empty port text, which counts as 80.
  size_t colon = host.starts_with('[') ? host.find(']') : host.find(':');
  if (host.starts_with('[')) {
    if (colon == std::string_view::npos) return 400;
    ++colon;  // past the bracket
    if (colon < host.size() && host[colon] != ':') return 400;
  }
  if (colon < host.size()) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (name.empty()) return 400;
  unsigned port = 80;
  if (!port_text.empty()) {
    // A port beyond the unsigned range fails with an error code, and trailing characters leave
    // `end` short; both give 400. For example, "localhost:80x" stops at the "x".
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return 400;
  }
  // The port is checked before the name, so a wrong port gives 421 whatever the name is.
  if (port != own.port) return 421;
  bool named = std::any_of(own.names.begin(), own.names.end(),
                           [name](const std::string& n) { return equals_ignoring_case(name, n); });
  return named ? 0 : 421;
}

}  // namespace

ParsedRequest parse_header(std::string_view header, const OwnHost* own) {
  ParsedRequest r;
  // Takes one line off the front of `header` and drops a trailing '\r'. Once no '\n' is left, the
  // rest is the last line and `header` becomes empty, which ends the field loop.
  auto next_line = [&header]() {
    size_t eol = header.find('\n');
    std::string_view line = header.substr(0, eol);
    header = eol == std::string_view::npos ? std::string_view() : header.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  // Every refusal also ends the connection; the lambda returns a copy of `r` as it stands at that
  // point.
  auto refuse = [&r](int status) {
    r.refusal = status;
    r.keep_alive = false;
    return r;
  };
  std::string_view line = next_line();
  // The method runs up to the first space and the version starts after the last space. "GET
  // HTTP/1.1" therefore gives an empty target, while "GET HTTP/1.1" has only one space and is
  // refused.
  size_t first = line.find(' '), last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return refuse(400);
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (!is_token(method)) return refuse(400);
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c != 0x7f; }))
    return refuse(400);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return refuse(400);
  }
  r.request.method = method;
  r.request.target = target;
  // Any HTTP/1.x version other than 1.0 keeps the connection open unless a Connection field says
  // close.
  r.keep_alive = version != "HTTP/1.0";
  std::optional<uint64_t> length;
  bool chunked = false;
  int hosts = 0;
  int host_status = 0;
  while (!header.empty()) {
    line = next_line();
    // Blank lines are skipped, so the blank line that ends the header may be present or absent.
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400);
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return refuse(400);
    std::string_view value = line.substr(colon + 1);
    size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
    value = a == std::string_view::npos ? std::string_view() : value.substr(a, b - a + 1);
    if (equals_ignoring_case(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          (length && *length != n)) {
        return refuse(400);
      }
      length = n;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding value counts as a body in chunks and leads to 413.
      chunked = true;
    } else if (equals_ignoring_case(name, "Connection")) {
      if (has_token(value, "close")) r.keep_alive = false;
      if (has_token(value, "keep-alive") && version == "HTTP/1.0") r.keep_alive = true;
    } else if (equals_ignoring_case(name, "Host")) {
      ++hosts;
      // Host fields are counted even without `own`, but they are only judged when `own` is given;
      // the status of the last Host field is the one kept.
      if (own) host_status = host_refusal(value, *own);
    }
  }
  // The count is checked before the status, so two Host fields give 400 even when one of them
  // names another host.
  if (own && hosts != 1) return refuse(400);
  if (host_status != 0) return refuse(host_status);
  if (chunked || (length && *length > kMaxSkippedBody)) return refuse(413);
  r.body_length = length.value_or(0);
  return r;
}

std::optional<size_t> header_end(std::string_view data) {
  // Each '\n' is checked for a following "\n" or "\r\n", so "\r\r\n" does not end a header.
  // Example: in "GET / HTTP/1.1\r\n\r\n" the first '\n' is at 15 and "\r\n" follows it, which
  // gives 18.
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

}  // namespace support::http_listener
