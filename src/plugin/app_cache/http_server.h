// The local HTTP server on 127.0.0.1: the first segment of a request path names a mounted
// web app, the rest a file of its archive ("index.html" when the file is missing). Started
// once with the port recorded in the cache state (when free); it then runs for the rest of
// the process with one accept thread and one detached thread per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "plugin/app_cache/protocol_handler.h"
#include "support/fs.h"
#include "support/http_server.h"
#include "support/result.h"

namespace window_manager_plugin::app_cache::http_server {

// How long an answer's write may wait for a peer that takes no data; while it waits the
// store's lock is held and other app requests queue behind it.
inline constexpr std::chrono::milliseconds kDefaultWriteTimeout{std::chrono::seconds(10)};

// The started server: only its port; the server itself belongs to its accept thread.
class HttpServer {
 public:
  // Picks the port (the preferred one when it can be bound right now, else one the system
  // chooses; a preferred port of 0 counts as none), starts the server there and its accept
  // thread. Fails with the I/O error when no port can be had or the server cannot bind.
  static support::Result<HttpServer, support::fs::IoError> create(
      protocol_handler::SharedHandler handler, std::optional<std::uint16_t> preferred_port,
      std::chrono::milliseconds write_timeout = kDefaultWriteTimeout);

  std::uint16_t port() const { return port_; }

  // The accept thread: hands every request to a new detached thread until the server can
  // accept no more (or a thread cannot be started), then drops the server.
  static void accept_loop(std::unique_ptr<support::http_server::Server> server,
                          protocol_handler::SharedHandler handler);
  // A request thread: answers one request and logs a failure to send the answer.
  static void serve_request(support::http_server::Request request,
                            protocol_handler::SharedHandler handler);

 private:
  explicit HttpServer(std::uint16_t port) : port_(port) {}
  std::uint16_t port_;
};

// Answers one request: 400 without an app name (no lock taken), else under the store's lock
// the file, the app's "index.html", or 404. Returns the failure to send the answer. When
// the store's lock is unusable the request is dropped unanswered (the server answers 500).
support::Result<void, support::fs::IoError> handle_request(support::http_server::Request request,
                                                           const protocol_handler::SharedHandler& handler);

// The "Content-Type" of a served name, from the extension after its last ".".
std::string_view content_type(std::string_view name);

}  // namespace window_manager_plugin::app_cache::http_server
