/*
 * Sends a request over a new loopback TCP connection, collects every byte the server writes, and
 * splits those bytes into status, headers and body. raw_get builds the request text and passes
 * raw_exchange's output straight to parse_response, so a connection that fails gives an empty
 * string and then a RawResponse with status 0.
 */
#include "testing/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

std::optional<std::string> RawResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

std::string raw_exchange(std::uint16_t port, const std::string& request, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Each wait restarts the timeout, so a server that sends data slowly can keep the loop going
      // longer than timeout_ms; a timeout or poll error keeps what has arrived.
      if (poll(&p, 1, timeout_ms) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Zero is the server closing, the usual end since the request asks for Connection: close.
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
  }
  close(fd);
  return out;
}

RawResponse parse_response(const std::string& wire) {
  RawResponse r;
  size_t end = wire.find("\r\n\r\n");
  // Without the "HTTP/1.1 " prefix or a blank line, the result keeps status 0, no headers and an
  // empty body.
  if (wire.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
  r.status = std::stoi(wire.substr(9, 3));
  size_t pos = wire.find("\r\n") + 2;
  // end + 2 is where the empty line starts, so it is never read as a header: for "HTTP/1.1 200
  // OK\r\nA: b\r\n\r\n", pos = 17, end = 21, one header "A: b", then pos = 23 stops the loop.
  while (pos < end + 2) {
    size_t eol = wire.find("\r\n", pos);
    std::string line = wire.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      // Only spaces after the colon are skipped; trailing spaces stay, and "A:" gives an empty
      // value.
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = eol + 2;
  }
  // The body is taken as sent, with no Content-Length or chunk decoding.
  r.body = wire.substr(end + 4);
  return r;
}

RawResponse raw_get(std::uint16_t port, const std::string& target, const std::string& method) {
  return parse_response(raw_exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n\r\n"));
}

}  // namespace testing_support
