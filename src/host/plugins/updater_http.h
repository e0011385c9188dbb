// The updater's HTTP GET on libcurl: one request with the updater's headers, the status read
// before any of the body, the body streamed to the caller, and stall bounds so that a peer
// that stops talking ends the request instead of hanging the update loop.
// Thread-compatible: each call uses a handle of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace host::plugins::updater::detail {

struct HttpFailure {
  std::string text;
  bool answered = false;  // a status line arrived before the failure (the body was cut)
};

struct HttpAnswer {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Sends GET `url` with the Accept and User-Agent headers. For a 2xx answer every chunk of the
// body goes to `on_chunk` (with the answer's Content-Length when numeric); for any other
// status the body is not read. Redirects are followed (at most 10).
support::Result<HttpAnswer, HttpFailure> http_get(
    const std::string& url, std::string_view accept,
    const std::function<void(std::string_view chunk, std::optional<std::uint64_t> content_length)>& on_chunk);

// "404 Not Found": the status code and its standard reason phrase (the code alone when the
// code has none).
std::string status_text(long status);

// The updater's User-Agent.
inline constexpr std::string_view kUserAgent = "vesk-zarn-updater";

}  // namespace host::plugins::updater::detail
