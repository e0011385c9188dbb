// In-process HTTP/1.1 server for loopback use: it hands out incoming requests one by one to
// whoever calls Server::next, and each Request is answered through Request::respond, which
// returns once the answer has been written. The server adds "Date", "Server" and the body
// framing itself, sends no body to HEAD, and answers a request dropped unanswered with 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support::http_server {

struct Error {
  std::string text;
};

// An answer: status, headers in the order added, body bytes.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Status 200 with `bytes` as the body and no headers.
  static Response from_bytes(std::string bytes);
  // Status 200, `text` as the body, one header "Content-Type: text/plain; charset=UTF-8".
  static Response from_text(std::string text);

  Response&& with_status(int code) && {
    status = code;
    return std::move(*this);
  }
  Response&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

namespace detail {
struct Exchange;
}

// One request waiting for its answer. Move-only; any thread may answer it. Dropping it
// unanswered makes the server answer 500 with an empty body.
class Request {
 public:
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  ~Request();

  const std::string& method() const;
  // The request target exactly as the request line gave it.
  const std::string& target() const;

  // Writes `response` to the connection and returns when it has been written. A peer that
  // has closed the connection counts as success; any other write failure, including a
  // write that made no progress for the server's write timeout, is returned.
  Result<void, Error> respond(Response response) &&;

 private:
  friend class Server;
  explicit Request(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
  std::shared_ptr<detail::Exchange> exchange_;
};

struct Options {
  // How long a write may wait for the peer to take more data before it fails.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Value of the "Server" header.
  std::string server_name = "vesk-zarn";
};

// A listening server. Connections are served by a thread each; requests are queued for
// next(). Thread-safe: next() may be called from any thread.
class Server {
 public:
  // Listens on `address` ("127.0.0.1:8080"; port 0 lets the system choose). Fails when the
  // address cannot be bound, e.g. while another socket listens on that port.
  static Result<std::unique_ptr<Server>, Error> start(std::string_view address, Options options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops listening and answers queued requests with 500; waits for the connection threads,
  // so every Request taken from this server must be answered or dropped first.
  ~Server();

  uint16_t port() const { return port_; }
  const Options& options() const { return options_; }

  // The next request, waiting while there is none; nothing once the server can accept no
  // more connections (an accept failed, or stop() was called).
  std::optional<Request> next();

  // Stops accepting connections and ends the sequence of next().
  void stop();

 private:
  class Impl;
  Server() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  Options options_;
};

// "Date" header value for `when` in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace support::http_server
