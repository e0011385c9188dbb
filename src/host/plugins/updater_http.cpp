/*
 * Performs a single HTTP GET with libcurl and streams a successful answer's body to the caller. It
 * also turns a status code into display text. A `Transfer` record on `http_get`'s stack is shared
 * by the header and body callbacks for the length of `curl_easy_perform`. The header callback
 * tracks the latest Content-Length. The body callback reads the status once, on the first chunk,
 * then either forwards chunks or stops the transfer. After the transfer, `http_get` distinguishes
 * a refused status, a transport failure and a normal answer, in that order.
 */
#include "host/plugins/updater_http.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

namespace host::plugins::updater::detail {
namespace {

// libcurl's global state is set up once, on first use.
bool curl_ready() {
  // A function-local static is initialised once even with concurrent callers; a failed init is
  // remembered and never retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct Transfer {
  CURL* handle = nullptr;
  const std::function<void(std::string_view, std::optional<std::uint64_t>)>* on_chunk = nullptr;
  std::optional<std::uint64_t> content_length;
  // Zero means the status is not yet known; `on_body` fills it on the first chunk, and `http_get`
  // fills it when no chunk came.
  long status = 0;
  bool refused_status = false;  // a non-2xx answer: the body was not read
};

// Trailing CR and LF are stripped because libcurl hands each header line over with its line
// ending.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded: adding 32 maps 'A' (65) to 'a' (97).
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// Headers of every answer along redirects arrive here; a new status line resets what the
// previous answer said.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each answer in a redirect chain starts with a status line. Clearing here keeps a 301's
    // length from being reported for the final 200.
    t->content_length.reset();
    // Every path returns the full line size; any other value makes libcurl abort the transfer.
    return line.size();
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  if (!iequals(trim(line.substr(0, colon)), "content-length")) return line.size();
  std::string_view value = trim(line.substr(colon + 1));
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole value must parse. "12abc" stops at 'a', and an overflowing number yields an error
  // code, so both clear the length.
  if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
    t->content_length = n;
  } else {
    t->content_length.reset();
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The status is read only once, on the first body chunk, when it is the final answer's status
  // after any redirects.
  if (t->status == 0) {
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status < 200 || t->status > 299) {
      t->refused_status = true;
      // Returning a count other than `size * count` makes `curl_easy_perform` fail with a write
      // error.
      return 0;  // stops the transfer: a failure answer's body is never read
    }
  }
  (*t->on_chunk)(std::string_view(data, size * count), t->content_length);
  return size * count;
}

}  // namespace

support::Result<HttpAnswer, HttpFailure> http_get(
    const std::string& url, std::string_view accept,
    const std::function<void(std::string_view, std::optional<std::uint64_t>)>& on_chunk) {
  if (!curl_ready()) return support::err(HttpFailure{"the HTTP library could not be initialised"});
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
  if (!handle) return support::err(HttpFailure{"the HTTP library could not be initialised"});
  CURL* h = handle.get();

  std::string accept_header = "Accept: " + std::string(accept);
  curl_slist* headers = curl_slist_append(nullptr, accept_header.c_str());
  // The header list must outlive `curl_easy_perform`; the unique_ptr frees it on every return
  // path.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);
  // The copy gives a null-terminated string for `c_str()`.
  std::string user_agent(kUserAgent);

  Transfer t;
  t.handle = h;
  t.on_chunk = &on_chunk;
  // Zeroed so that an empty buffer means libcurl left no message, and the fallback
  // `curl_easy_strerror` is used.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // No limit on the total time (a large package on a slow line must finish), but a peer that
  // sends nothing for 30 s, or never accepts the connection, ends the request.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer slower than 1 byte/s for 30 s in a row is aborted.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  CURLcode code = curl_easy_perform(h);
  // Checked before `code`, because the deliberate stop in `on_body` also yields a non-OK code; it
  // is reported as an answer, not a failure.
  if (t.refused_status) return HttpAnswer{t.status, t.content_length};
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    std::string reason = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    // `answered` is true when a status had arrived, for example when the connection dropped
    // mid-body.
    return support::err(HttpFailure{"error sending request for url (" + url + "): " + reason, status != 0});
  }
  // A 204 or an empty body never calls `on_body`, so the status comes from `curl_easy_getinfo`.
  if (t.status == 0) t.status = status;  // an answer without a body
  return HttpAnswer{t.status, t.content_length};
}

std::string status_text(long status) {
  static const std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"}, {508, "Loop Detected"}, {511, "Network Authentication Required"},
  };
  // A linear scan. 404 gives "404 Not Found"; a code not in the table, such as 299, gives just
  // "299".
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status);
}

}  // namespace host::plugins::updater::detail
