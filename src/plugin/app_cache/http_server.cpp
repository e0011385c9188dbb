/*
 * Serves mounted web-app archives over loopback HTTP. create picks a port by trial-binding a
 * Listener: first the preferred port, otherwise port 0, whose system-chosen number is read back.
 * It then starts the HTTP listener there with serve_request as the handler. serve_request wraps
 * handle_request, which splits the target into app and file and looks the file up under the shared
 * handler's read lock. The answer is either the entry's whole bytes or an EntryBody that decodes
 * the entry while it is sent. file_headers supplies one prebuilt header block per MIME type index.
 */
#include "plugin/app_cache/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/log.h"
#include "support/mime.h"

namespace window_manager_plugin::app_cache::http_server {
namespace {

using support::fs::IoError;
using support::http_listener::Reply;
using support::http_listener::Request;
using support::http_listener::Response;

// Every log message of this server goes under this target, and the tests filter their captured
// logs by it.
constexpr std::string_view kTarget = "window_manager_plugin::app_cache::http_server";

// A listening socket on 127.0.0.1:port, closed when dropped.
class Listener {
 public:
  // If a later step fails, returning the error destroys l, which closes fd, so a failed bind or
  // listen leaves no descriptor open.
  static support::Result<Listener, IoError> bind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return support::err(IoError::from_errno(errno));
    Listener l(fd);
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
      return support::err(IoError::from_errno(errno));
    }
    return l;
  }
  // After a bind to port 0, this reads back the port number the system chose.
  support::Result<std::uint16_t, IoError> local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return support::err(IoError::from_errno(errno));
    }
    return ntohs(addr.sin_port);
  }
  // Moving leaves -1 in the source, so only one owner ever closes the descriptor.
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_;
};

// The header lines of a served file whose type is at `index`: built once, the same for
// every answer.
std::string_view file_headers(size_t index) {
  static const auto blocks = [] {
    // There are type_count()+1 blocks, indices 0 through type_count(), and each one asks
    // content_type_at for its own index. The static local is built once, on first use.
    std::vector<std::string> b(support::mime::type_count() + 1);
    for (size_t i = 0; i < b.size(); ++i) {
      b[i] = "Content-Type: " + std::string(support::mime::content_type_at(i)) +
             "\r\nCache-Control: public, max-age=0, must-revalidate"
             "\r\nX-Content-Type-Options: nosniff\r\n";
    }
    return b;
  }();
  // The caller's index comes from mime::type_index and must fall within those blocks.
  return blocks[index];
}

// A large entry as the body of an answer: decoded as the peer takes it.
class EntryBody final : public support::http_listener::BodyStream {
 public:
  explicit EntryBody(support::zip::EntryReader reader) : reader_(std::move(reader)) {}
  uint64_t size() const override { return reader_.size(); }
  // Each call hands the listener the next decoded piece. A reader failure, such as the CRC-32
  // mismatch the tests provoke, becomes a listener error carrying the reader's text.
  support::Result<std::string_view, support::http_listener::Error> next() override {
    auto piece = reader_.next();
    if (!piece) return support::err(support::http_listener::Error{piece.error().text});
    return *piece;
  }

 private:
  support::zip::EntryReader reader_;
};

}  // namespace

std::optional<Response> handle_request(const Request& request,
                                       const protocol_handler::SharedHandler& handler) {
  // The path as sent, without its query string or fragment: no percent-decoding, no
  // resolution of "." or ".." segments.
  std::string_view path =
      std::string_view(request.target).substr(0, request.target.find_first_of("?#"));
  std::string_view rest = protocol_handler::without_leading_slashes(path);
  // "site/app.js" splits at its first slash into app "site" and file "app.js". Leading slashes are
  // stripped from both parts, but inner double slashes in the file are kept.
  size_t slash = rest.find('/');
  std::string_view app = rest.substr(0, slash);
  // This check comes before the store is read, so this answer never waits on the lock.
  if (app.empty()) return Response::from_text("Missing app name in URL path").with_status(400);
  std::string_view file;
  if (slash != std::string_view::npos)
    file = protocol_handler::without_leading_slashes(rest.substr(slash + 1));
  // "/site", "/site/" and "/site///" all serve the app's index.html.
  if (file.empty()) file = "index.html";

  // The store's lock, taken shared, covers the lookup and the reading of the entry into the
  // answer, never the send: a peer that reads slowly must not hold up every other page.
  auto store = handler->read();
  // When the lock cannot be taken there is no response, and the server then answers 500.
  if (!store) return std::nullopt;
  const protocol_handler::ProtocolHandler& h = **store;
  // App names match exactly, including case, so "Site" does not find "site".
  if (!h.apps().contains(std::string(app))) {
    return Response::from_text("App not found: " + std::string(app)).with_status(404);
  }
  auto found = h.get_file(app, file);
  // Any failure to get the file, whether missing or damaged, retries with index.html. If that
  // fails too, the 404 carries the second error's text.
  if (!found) {
    file = "index.html";
    found = h.get_file(app, file);
  }
  if (!found)
    return Response::from_text("File not found: " + found.error().text()).with_status(404);
  Response response;
  // Bytes already read are moved into the body. Otherwise the EntryReader moves into the stream
  // and decoding happens during the send, after the read guard has been released on return.
  if (auto* bytes = std::get_if<std::string>(&*found)) {
    response = Response::from_bytes(std::move(*bytes));
  } else {
    response.stream =
        std::make_unique<EntryBody>(std::move(std::get<support::zip::EntryReader>(*found)));
  }
  // The type comes from the name actually served, so a fallback to index.html is sent as HTML.
  response.static_headers = file_headers(support::mime::type_index(file));
  return response;
}

std::optional<Reply> serve_request(const Request& request,
                                   const protocol_handler::SharedHandler& handler) {
  auto response = handle_request(request, handler);
  if (!response) return std::nullopt;  // the server answers 500
  // Nothing captured: the callback costs no allocation per answer.
  return Reply{std::move(*response), [](support::http_listener::SendResult sent) {
                 if (!sent)
                   support::log::error(kTarget, "Error handling request: " + sent.error().text);
               }};
}

support::Result<HttpServer, IoError> HttpServer::create(protocol_handler::SharedHandler handler,
                                                        std::optional<std::uint16_t> preferred_port,
                                                        support::http_listener::Options options) {
  // 0 would be a port of the system's choosing that nobody could record or reuse.
  if (preferred_port == 0) preferred_port.reset();
  std::optional<std::uint16_t> port;
  if (preferred_port) {
    // The trial Listener is closed again at once, so the port is only known to be free at this
    // moment. The server below binds it afresh.
    if (Listener::bind(*preferred_port)) {
      support::log::info(kTarget, "Using preferred port {}", *preferred_port);
      port = preferred_port;
    } else {
      support::log::warn(kTarget, "Port {} is busy, finding new port", *preferred_port);
    }
  }
  if (!port) {
    // Port 0 asks the system for any free port. The listener stays open until local_port has read
    // the number, then closes before the server binds it.
    auto listener = Listener::bind(0);
    if (!listener) {
      support::log::error(kTarget, "Failed to find free port: " + listener.error().text());
      return support::err(listener.error());
    }
    auto local = listener->local_port();
    if (!local) {
      support::log::error(kTarget, "Failed to get local address: " + local.error().text());
      return support::err(local.error());
    }
    port = *local;
  }

  std::string address = "127.0.0.1:" + std::to_string(*port);
  // This replaces any host names the caller set in options.
  options.host_names = {"localhost", "127.0.0.1", "[::1]"};
  auto server = support::http_listener::Server::start(
      address,
      [handler = std::move(handler)](const Request& r) { return serve_request(r, handler); },
      std::move(options));
  if (!server) {
    support::log::error(kTarget,
                        "Failed to bind HTTP server to " + address + ": " + server.error().text);
    // The listener's error text is rewrapped as an IoError, the only error type create returns.
    return support::err(IoError::other(server.error().text));
  }
  support::log::info(kTarget, "HTTP server listening on http://{}", address);
  return HttpServer(std::move(*server), *port);
}

}  // namespace window_manager_plugin::app_cache::http_server
