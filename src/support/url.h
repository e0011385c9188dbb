// URLs as web browsers read them: the standard basic URL parser (special and non-special
// schemes, IPv4/IPv6/opaque/domain hosts with international names, percent-encoding), the
// serializer and the component getters pages see. Parse with Url::parse; every input, however
// malformed, yields either a Url or a ParseError with a reason, never a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support::url {

struct ParseError {
  std::string reason;  // e.g. "invalid port number", "relative URL without a base"
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Why set_port refused: the URL has no host, an empty host, or the scheme "file".
enum class SetPortError { CannotHavePort };

// A parsed URL. A plain value: copy it freely; thread-compatible (no shared state).
class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences read as U+FFFD), resolving a relative reference
  // against `base` when one is given.
  static Result<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string protocol() const { return scheme_ + ":"; }  // "http:"
  std::string_view scheme() const { return scheme_; }     // "http"
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;                               // hostname[:port]
  std::string hostname() const;                           // serialised host, "" when there is none
  std::optional<uint16_t> port() const { return port_; }  // nullopt when absent or default
  std::string port_text() const;                          // "" or "8080"
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
  std::string origin() const;  // "scheme://host[:port]", or "null" for an opaque origin
  bool has_host() const { return host_.has_value(); }
  bool cannot_have_port() const;  // no host, empty host, or scheme "file"

  // Sets the port to a number: refused when cannot_have_port(); a port equal to the scheme's
  // default is dropped (port() == nullopt afterwards); nullopt removes the port.
  Result<void, SetPortError> set_port(std::optional<uint16_t> port);
  // Sets the port from text as a page's `url.port = value` does: leading digits are taken,
  // anything unusable leaves the URL unchanged, "" removes the port.
  void set_port_text(std::string_view value);

  friend bool operator==(const Url&, const Url&) = default;

 private:
  friend class UrlStateMachine;
  Url() = default;
  bool is_special() const;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised host; nullopt = no host, "" = empty host
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;       // true: the path is path_[0] taken as it stands
  std::vector<std::string> path_;  // segments, already percent-encoded
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The bytes that `in` stands for, each "%" followed by two hex digits read as the byte they
// spell; any other "%" is kept as it is. The result need not be UTF-8.
std::string percent_decode(std::string_view in);

}  // namespace support::url
