// A bare HTTP/1.1 client over a loopback TCP socket for tests that must see exactly what a
// server writes (header names and values, empty bodies, HEAD answers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct RawResponse {
  int status = 0;                                            // 0: no answer could be read
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  // The value of the first header named `name` (case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
};

// Sends `request` as it is to 127.0.0.1:port and reads until the server closes the
// connection or `timeout_ms` pass without data; returns the bytes read.
std::string raw_exchange(std::uint16_t port, const std::string& request, int timeout_ms = 5000);

// Splits an answer into status, headers and the rest as body.
RawResponse parse_response(const std::string& wire);

// `method target` with the server's own Host ("127.0.0.1:" and the port) and
// "Connection: close", parsed.
RawResponse raw_get(std::uint16_t port, const std::string& target,
                    const std::string& method = "GET");

}  // namespace testing_support
