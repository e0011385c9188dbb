// HTTP GET on libcurl for the downloads of this program (init configuration, archives,
// release feed): TLS through the system's certificates, proxies from the environment
// (http_proxy, https_proxy, no_proxy...), up to 10 redirects followed (to http and https
// only), and stall bounds so that a peer that stops talking ends the request instead of
// hanging it.
//
// The status is checked here, not by libcurl: an answer outside 200-299 is a failure that
// names the status, and its body is never handed to the caller.
//
// Threads: a Client may be shared by any threads (each request uses its own handle; the
// DNS cache, TLS sessions and open connections are shared under internal locks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace support::http {

// A failure of one request. text() is the message logs and users see; each names the URL.
//   InvalidUrl  "invalid URL `<url>`: <reason>"      (also "URL scheme is not allowed")
//   Request     "request to <url> failed: <reason>"     (connecting, sending, no answer)
//               "request to <url> failed: redirected to `<target>`, whose scheme is not allowed"
//               "request to <url> failed: redirected to `<target>`, which is not https"
//   Status      "request to <url> failed with status 404 Not Found"
//   Body        "reading the body of <url> failed: <reason>" (cut off, stalled)
//   Decode      "decoding the body of <url> failed: <reason>"
//   Aborted     "reading the body of <url> was stopped by the receiver"
//   TooLarge    "reading the body of <url> failed: the body is larger than N bytes"
//   Cancelled   "request to <url> was cancelled" (the client's stop token, see Options)
class Error {
 public:
  enum class Kind { InvalidUrl, Request, Status, Body, Decode, Aborted, TooLarge, Cancelled };

  Error(Kind kind, std::string text, std::optional<int> status = std::nullopt)
      : kind_(kind), text_(std::move(text)), status_(status) {}

  // The decoding error of a body that was read but could not be understood by the caller
  // (e.g. a document that is not the expected JSON record).
  static Error decode(std::string_view url, std::string_view reason);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // The answer status, for Kind::Status.
  std::optional<int> status() const { return status_; }

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

 private:
  Kind kind_;
  std::string text_;
  std::optional<int> status_;
};

// Bounds on how long a request may wait for its peer. A transfer (the wait for the answer
// included) whose speed stays below `low_speed_limit` bytes per second for `low_speed_time`
// fails; there is no bound on the total time, so a large download at a steady speed is
// never cut.
struct Options {
  std::chrono::seconds connect_timeout{30};
  long low_speed_limit = 1;  // bytes per second
  std::chrono::seconds low_speed_time{30};
  // Extra request headers, each "Name: value" (e.g. "Accept: application/json"). A header
  // libcurl sets itself (User-Agent, Accept) is replaced by the one given here.
  std::vector<std::string> headers;
  // Only https, for the request and every redirect: for a document that must not be read
  // over a plain connection. Otherwise http and https are both followed.
  bool https_only = false;
  // A file of certificates trusted instead of the system's (a private authority).
  std::optional<std::string> ca_file;
  // Once a stop is requested (the program is ending), requests at work end at once and new
  // ones are not made: both fail with Kind::Cancelled. Nothing waits for a peer then.
  std::stop_token stop;
};

// A successful answer read whole.
struct Response {
  int status = 0;
  std::string body;
};

// Receives the body of a successful answer as it arrives. `start` is called once, after
// the status was found to be 2xx and before the first chunk (also for an empty body);
// `chunk` for every piece in order. Either returns false to stop the transfer, which then
// fails with Kind::Aborted; the receiver keeps its own reason.
struct BodyReceiver {
  std::function<bool()> start;
  std::function<bool(std::string_view)> chunk;
  // Optional: called once just before `start` with the answer's Content-Length, when the
  // answer states one.
  std::function<void(std::optional<std::uint64_t>)> content_length;
  // Optional: the most body bytes the receiver takes. An answer that states a larger
  // Content-Length fails before `start`; one that sends more fails (Kind::TooLarge) as soon
  // as the bytes over the bound arrive, before they reach `chunk`.
  std::optional<std::uint64_t> max_size;
};

// "404 Not Found": the status code and its reason phrase (the code alone for codes without
// a known phrase).
std::string status_text(int status);

class Client {
 public:
  // Fails only when libcurl cannot be set up (out of memory); the text says why.
  static Result<Client, std::string> create(Options options = {});

  // GET `url`, the whole body in memory; a body larger than `max_size` bytes fails with
  // Kind::TooLarge while it streams, so it is never held whole.
  Result<Response, Error> get(std::string_view url,
                              std::optional<std::uint64_t> max_size = std::nullopt) const;

  // GET `url`, the body streamed to `receiver`. Returns the status on success.
  Result<int, Error> get(std::string_view url, const BodyReceiver& receiver) const;

  const Options& options() const { return options_; }

 private:
  struct Shared;
  Client(Options options, std::shared_ptr<Shared> shared)
      : options_(std::move(options)), shared_(std::move(shared)) {}

  Options options_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace support::http
