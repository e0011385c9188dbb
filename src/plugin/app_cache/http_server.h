// The local HTTP server on 127.0.0.1: the first segment of a request path names a mounted
// web app, the rest a file of its archive ("index.html" when the file is missing). Started
// once with the port recorded in the cache state (when free); it then runs for the rest of
// the process on the HTTP listener's fixed set of event-loop threads. It answers only
// requests that name it by a loopback name and its port ("localhost", "127.0.0.1", "[::1]"),
// so that no other site can be made to reach it under its own name.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "plugin/app_cache/protocol_handler.h"
#include "support/fs.h"
#include "support/http_listener.h"
#include "support/result.h"

namespace window_manager_plugin::app_cache::http_server {

// The started server and its port. Its owner keeps it running: the last copy's end stops
// the server, closes its connections and waits for its threads.
class HttpServer {
 public:
  // Picks the port (the preferred one when it can be bound right now, else one the system
  // chooses; a preferred port of 0 counts as none), starts the server there and its accept
  // thread. Fails with the I/O error when no port can be had or the server cannot bind.
  // `options` tune the listener; its host names are always the loopback names above.
  static support::Result<HttpServer, support::fs::IoError> create(
      protocol_handler::SharedHandler handler, std::optional<std::uint16_t> preferred_port,
      support::http_listener::Options options = {});

  std::uint16_t port() const { return port_; }

 private:
  HttpServer(std::shared_ptr<support::http_listener::Server> server, std::uint16_t port)
      : server_(std::move(server)), port_(port) {}
  std::shared_ptr<support::http_listener::Server> server_;
  std::uint16_t port_;
};

// Answers one request: 400 without an app name (no lock taken), else the file, the app's
// "index.html", or 404. The file name is the path without its query string or fragment.
// The store's lock is held (shared) while the entry is looked up and opened: an entry up to
// kMaxWholeEntry is read into the answer, a larger one is decoded as the answer is sent,
// without the lock. Nothing (the request is dropped, the server answers 500) when the
// store's lock is unusable.
std::optional<support::http_listener::Response> handle_request(
    const support::http_listener::Request& request, const protocol_handler::SharedHandler& handler);

// The server's handler: handle_request's answer, with a failure to send it (a peer that does
// not take it in time, an entry found damaged while it was sent) logged as
// "Error handling request: " and the failure.
std::optional<support::http_listener::Reply> serve_request(
    const support::http_listener::Request& request, const protocol_handler::SharedHandler& handler);

}  // namespace window_manager_plugin::app_cache::http_server
