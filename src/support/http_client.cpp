#include "support/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/http_status.h"
#include "support/url.h"

namespace support::http {

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

// Connections outlive their request in the shared cache: they are opened close-on-exec, so
// that no program the process starts (or a new start of the application) inherits them.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Checks the URL the way a browser reads it and gives the text handed to libcurl. Only
// http and https are fetched: the URLs come from configuration and downloaded documents,
// and must not reach files or other protocols.
Result<std::string, Error> checked_url(std::string_view text, bool https_only) {
  auto parsed = url::Url::parse(text);
  if (!parsed) {
    return err(Error(Error::Kind::InvalidUrl,
                     fmt::format("invalid URL `{}`: {}", text, parsed.error().reason)));
  }
  if (parsed->scheme() != "https" && (https_only || parsed->scheme() != "http")) {
    return err(Error(Error::Kind::InvalidUrl,
                     fmt::format("invalid URL `{}`: URL scheme is not allowed", text)));
  }
  std::string href = parsed->href();
  auto hash = parsed->hash();
  if (!hash.empty()) href.resize(href.size() - hash.size());
  return href;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Error Error::decode(std::string_view url, std::string_view reason) {
  return Error(Kind::Decode, fmt::format("decoding the body of {} failed: {}", url, reason));
}

// What all requests of one client share: DNS cache, TLS sessions and the connection pool.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks.at(static_cast<size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks.at(static_cast<size_t>(data)).unlock();
  }
};

Result<Client, std::string> Client::create(Options options) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return err(std::string("curl_share_init failed"));
  CURLSHcode rc = CURLSHE_OK;
  auto set = [&](CURLSHoption opt, auto value) {
    if (rc == CURLSHE_OK) rc = curl_share_setopt(shared->share, opt, value);
  };
  set(CURLSHOPT_LOCKFUNC, &Shared::lock);
  set(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  set(CURLSHOPT_USERDATA, shared.get());
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  set(CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  if (rc != CURLSHE_OK) return err(std::string(curl_share_strerror(rc)));
  return Client(std::move(options), std::move(shared));
}

namespace {

// The state of one transfer, reached from libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const BodyReceiver* receiver = nullptr;
  bool started = false;
  bool stopped_by_receiver = false;
  bool too_large = false;
  std::uint64_t received = 0;
  std::optional<int> refused_status;  // a final answer outside 2xx

  int status() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  // Checks the status once the final answer's body begins; false stops the transfer.
  bool begin() {
    if (started) return true;
    started = true;
    int code = status();
    if (!is_success(code)) {
      refused_status = code;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && receiver->max_size &&
        static_cast<std::uint64_t>(length) > *receiver->max_size) {
      too_large = true;
      return false;
    }
    if (receiver->content_length) {
      receiver->content_length(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    }
    if (receiver->start && !receiver->start()) {
      stopped_by_receiver = true;
      return false;
    }
    return true;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    size_t bytes = size * count;
    if (!self->begin()) return CURL_WRITEFUNC_ERROR;
    if (bytes == 0) return 0;
    self->received += bytes;
    if (self->receiver->max_size && self->received > *self->receiver->max_size) {
      self->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!self->receiver->chunk(std::string_view(data, bytes))) {
      self->stopped_by_receiver = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer to its end, or until `stop` is requested: on a multi handle of its own,
// whose wait a stop request wakes at once instead of at libcurl's next timeout. Returns the
// transfer's result, or nullopt when the stop ended it.
std::optional<CURLcode> perform(CURL* easy, const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  std::atomic<bool> stopping{false};
  CURLcode failed = CURLE_OK;
  {
    // Called on the thread that asks for the stop; waking is safe from any thread. The
    // callback is gone (and done) before the multi handle goes.
    std::stop_callback wake(stop, [&stopping, m = multi.get()] {
      stopping.store(true);
      curl_multi_wakeup(m);
    });
    int running = 1;
    while (!stopping.load()) {
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        failed = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) break;
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        failed = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  std::optional<CURLcode> result;
  if (!stopping.load()) {
    result = failed;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
        result = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

Result<int, Error> Client::get(std::string_view url_text, const BodyReceiver& receiver) const {
  std::string url = TRY(checked_url(url_text, options_.https_only));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return err(Error(Error::Kind::Request,
                     fmt::format("request to {} failed: could not create a handle", url_text)));
  }
  Transfer transfer{.easy = easy.get(), .receiver = &receiver};
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  const char* protocols = options_.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_limit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const std::string& header : options_.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) {
      return err(Error(Error::Kind::Request,
                       fmt::format("request to {} failed: could not add a header", url_text)));
    }
    (void)headers.release();  // the list goes on in `grown`, which takes it over
    headers.reset(grown);
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const std::optional<CURLcode> done = perform(h, options_.stop);
  if (!done) {
    return err(Error(Error::Kind::Cancelled, fmt::format("request to {} was cancelled", url_text)));
  }
  const CURLcode rc = *done;
  auto reason = [&] {
    return error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                   : std::string(curl_easy_strerror(rc));
  };
  auto status_error = [&](int code) {
    return Error(Error::Kind::Status,
                 fmt::format("request to {} failed with status {}", url_text, status_text(code)),
                 code);
  };
  if (transfer.refused_status) return err(status_error(*transfer.refused_status));
  if (transfer.too_large) {
    return err(Error(Error::Kind::TooLarge,
                     fmt::format("reading the body of {} failed: the body is larger than {} bytes",
                                 url_text, *receiver.max_size)));
  }
  if (transfer.stopped_by_receiver) {
    return err(Error(Error::Kind::Aborted,
                     fmt::format("reading the body of {} was stopped by the receiver", url_text)));
  }
  if (rc != CURLE_OK) {
    // Once the answer's body began, a failure belongs to the body; before that, no
    // (complete) answer arrived.
    if (transfer.started) {
      return err(Error(Error::Kind::Body,
                       fmt::format("reading the body of {} failed: {}", url_text, reason())));
    }
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
      // The request's own URL was checked above: the protocol refused is a redirect's.
      char* target = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target);
      return err(Error(
          Error::Kind::Request,
          fmt::format("request to {} failed: redirected to `{}`, {}", url_text,
                      target ? target : "",
                      options_.https_only ? "which is not https" : "whose scheme is not allowed")));
    }
    int code = transfer.status();
    if (code != 0 && !is_success(code) && rc == CURLE_PARTIAL_FILE) return err(status_error(code));
    return err(
        Error(Error::Kind::Request, fmt::format("request to {} failed: {}", url_text, reason())));
  }
  // An answer without body bytes never reached the write callback.
  if (!transfer.begin()) {
    if (transfer.refused_status) return err(status_error(*transfer.refused_status));
    if (transfer.too_large) {
      return err(
          Error(Error::Kind::TooLarge,
                fmt::format("reading the body of {} failed: the body is larger than {} bytes",
                            url_text, *receiver.max_size)));
    }
    return err(Error(Error::Kind::Aborted,
                     fmt::format("reading the body of {} was stopped by the receiver", url_text)));
  }
  return transfer.status();
}

Result<Response, Error> Client::get(std::string_view url,
                                    std::optional<std::uint64_t> max_size) const {
  Response response;
  BodyReceiver receiver{.start = nullptr,
                        .chunk =
                            [&](std::string_view piece) {
                              response.body.append(piece);
                              return true;
                            },
                        .content_length = nullptr,
                        .max_size = max_size};
  response.status = TRY(get(url, receiver));
  return response;
}

}  // namespace support::http
