// The HTTP listener: an in-process HTTP/1.1 server for loopback use, made for answering
// GET-style requests: a fixed set of event-loop threads (epoll) serves every connection,
// each request is handed to a handler on its connection's thread, and the handler's Reply
// is written without blocking that thread; its on_sent callback learns how the write ended.
// An answer's body is held whole or produced piece by piece as the peer takes it. The server
// adds "Date", "Server" and "Content-Length" itself, sends no body to HEAD, answers whole
// (no ranges, no compression) and answers a dropped request with 500.
//
// Nothing a peer does can hold the server: request headers are limited to 8 KiB, request
// bodies are never kept (small ones are skipped, others refused with 413), connections are
// limited in number over all threads (one beyond the limit is answered 503 and closed), a
// header must arrive and an answer must be taken within deadlines, and a peer that never
// reads only occupies its own connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace support::http_listener {

struct Error {
  std::string text;
};

// An answer body made piece by piece while it is sent, instead of being held whole.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The body's length, sent as its "Content-Length".
  virtual uint64_t size() const = 0;
  // The next piece, valid until the next call; called on the connection's thread only while
  // bytes of size() are still to come. A failure, or a piece that is empty or runs past
  // size(), ends the connection before the body is complete (the peer sees it cut short).
  virtual Result<std::string_view, Error> next() = 0;
};

// An answer: status, headers (written in this order), body bytes.
struct Response {
  int status = 200;
  // Header lines that never change ("Name: value\r\n" each), written before `headers`: a
  // handler whose answers carry the same few headers keeps them in static storage and
  // builds nothing per answer. It must outlive the write.
  std::string_view static_headers;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of `body`: made as the peer takes it.
  std::unique_ptr<BodyStream> stream;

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
  // Exactly as the request line gave it (possibly empty): nothing decoded, nothing cut.
  std::string target;
};

// How an answer's write ended: success (also when the peer had closed the connection), or
// the failure, including an answer the peer did not take within the answer deadline and a
// body stream that failed.
using SendResult = Result<void, Error>;

// The handler's answer, and what to do once it has been written.
struct Reply {
  Response response;
  // Called on the connection's thread when the write has ended, with its outcome. May be
  // empty.
  std::function<void(SendResult)> on_sent;
};

// Called on the connection's thread for each of its requests, one at a time per
// connection and concurrently for different connections; nothing (std::nullopt) drops the
// request, which the server then answers with 500 and an empty body. It blocks the thread
// that serves other connections too, so it should not wait on peers.
using Handler = std::function<std::optional<Reply>(const Request&)>;

struct Options {
  // How long writing one answer may take in all; a peer that takes it more slowly loses
  // its connection and the write fails.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(30)};
  // How long a connection may wait for its next request, and how long a request's header
  // may take to arrive once it has begun.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds header_timeout{std::chrono::seconds(10)};
  // Open connections at most, over all threads, however they are spread over them; one more
  // is answered 503 and closed at once.
  size_t max_connections = 256;
  // Event-loop threads; 0: one per CPU this process may run on, at most 4.
  unsigned threads = 0;
  // How long a thread that has just answered goes on looking for more work before it
  // sleeps, on a connection whose requests come sooner than this after their answers: the
  // next one is then taken up without the cost of waking the thread (and its CPU) again.
  // At sparser traffic the thread sleeps at once. Zero: always sleep at once.
  std::chrono::microseconds poll_after_answer{50};
  // Unsent answer bytes a thread may hold; beyond it the most stalled answer is dropped.
  size_t max_pending_bytes = size_t{256} << 20;
  // Value of the "Server" header.
  std::string server_name = "vesk-zarn";
  // The host names the server answers to. When set, a request must carry exactly one "Host"
  // header naming one of them (letter case aside) with the server's port (80 when it names
  // none): one that names another host or port is refused with 421, one without a Host or
  // with two is refused with 400. Empty: the Host is not looked at.
  std::vector<std::string> host_names;
};

// Largest request header (request line and header fields) the server reads.
inline constexpr size_t kMaxHeaderSize = 8 * 1024;
// Largest request body skipped so that the connection stays usable; a larger one, or one
// in chunks, is refused with 413 and the connection is closed.
inline constexpr uint64_t kMaxSkippedBody = 64 * 1024;

// A listening server and its event-loop threads.
// Thread-safe: stop() and wait() may be called from any thread.
class Server {
 public:
  // Listens on `address` ("127.0.0.1:8080"; port 0 lets the system choose). Fails when the
  // address cannot be bound, e.g. while another socket listens on that port.
  static Result<std::unique_ptr<Server>, Error> start(std::string_view address, Handler handler,
                                                      Options options = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops the server, closing every connection, and waits for its threads.
  ~Server();

  uint16_t port() const { return port_; }

  // Waits until the server can accept no more connections (accepting failed, or stop()).
  void wait();

  // Stops accepting and serving; connections are closed.
  void stop();

 private:
  class Impl;
  Server() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// "Date" header value for `when` in IMF-fixdate form ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace support::http_listener
