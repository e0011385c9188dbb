// In-process HTTP/1.1 server for loopback use: each request is handed to a handler on its
// connection's thread; the handler's Reply is written and its on_sent callback learns how
// the write ended. The server adds "Date", "Server" and the body framing itself, sends no
// body to HEAD, answers whole (no ranges, no compression), and answers a dropped request
// with 500.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// An answer: status, headers, body bytes. On the wire the headers come in the order the
// underlying library keeps them (sorted by name), not necessarily the order added.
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

// A request as the handler sees it.
struct Request {
  std::string method;
  // As the request line gave it, except that the underlying library cuts a "#fragment"
  // (browsers never send one) and refuses a target with a second "?" (400).
  std::string target;
};

// How an answer's write ended: success (also when the peer had closed the connection), or
// the failure, including a write that made no progress for the server's write timeout.
using SendResult = Result<void, Error>;

// The handler's answer, and what to do once it has been written.
struct Reply {
  Response response;
  // Called on the connection's thread when the write has ended, with its outcome. Whatever
  // it holds (a lock guard, say) is held until then. May be empty.
  std::function<void(SendResult)> on_sent;
};

// Called on the connection's own thread for each of its requests; nothing (std::nullopt)
// drops the request, which the server then answers with 500 and an empty body.
using Handler = std::function<std::optional<Reply>(const Request&)>;

struct Options {
  // How long a write may wait for the peer to take more data before it fails.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // Value of the "Server" header.
  std::string server_name = "vesk-zarn";
};

// A listening server: a thread accepts connections and each connection is served by a
// thread of its own, which calls the handler for each request in turn.
// Thread-safe: stop() and wait() may be called from any thread.
class Server {
 public:
  // Listens on `address` ("127.0.0.1:8080"; port 0 lets the system choose). Fails when the
  // address cannot be bound, e.g. while another socket listens on that port.
  static Result<std::unique_ptr<Server>, Error> start(std::string_view address, Handler handler,
                                                      Options options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops listening and waits for the connection threads to finish their requests.
  ~Server();

  uint16_t port() const { return port_; }

  // Waits until the server can accept no more connections (an accept failed, or stop()).
  void wait();

  // Stops accepting connections.
  void stop();

 private:
  class Impl;
  Server() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// "Date" header value for `when` in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace support::http_server
