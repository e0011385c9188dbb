// The local HTTP server on 127.0.0.1: the first segment of a request path names a mounted
// web app, the rest a file of its archive ("index.html" when the file is missing). Started
// once with the port recorded in the cache state (when free); it then runs for the rest of
// the process on the server's fixed set of event-loop threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "plugin/app_cache/protocol_handler.h"
#include "support/fs.h"
#include "support/http_server.h"
#include "support/result.h"

namespace window_manager_plugin::app_cache::http_server {

// The started server and its port. Its owner keeps it running: the last copy's end stops
// the server, closes its connections and waits for its threads.
class HttpServer {
 public:
  // Picks the port (the preferred one when it can be bound right now, else one the system
  // chooses; a preferred port of 0 counts as none), starts the server there and its accept
  // thread. Fails with the I/O error when no port can be had or the server cannot bind.
  static support::Result<HttpServer, support::fs::IoError> create(
      protocol_handler::SharedHandler handler, std::optional<std::uint16_t> preferred_port,
      support::http_server::Options options = {});

  std::uint16_t port() const { return port_; }

 private:
  HttpServer(std::shared_ptr<support::http_server::Server> server, std::uint16_t port)
      : server_(std::move(server)), port_(port) {}
  std::shared_ptr<support::http_server::Server> server_;
  std::uint16_t port_;
};

// The outcome of writing one answer, as the local server reports it.
using SendDone = std::function<void(support::Result<void, support::fs::IoError>)>;

// Answers one request: 400 without an app name (no lock taken), else the file, the app's
// "index.html", or 404. The file name is the path without its query string or fragment.
// The store's lock is held while the entry is looked up and read into the answer, and
// released before the answer is sent; `done` gets the write's outcome. Nothing (the
// request is dropped, the server answers 500) when the store's lock is unusable.
std::optional<support::http_server::Reply> handle_request(
    const support::http_server::Request& request, const protocol_handler::SharedHandler& handler,
    SendDone done);

// The server's handler: handle_request with a failure to send logged as
// "Error handling request: " and the error.
std::optional<support::http_server::Reply> serve_request(
    const support::http_server::Request& request, const protocol_handler::SharedHandler& handler);

}  // namespace window_manager_plugin::app_cache::http_server
