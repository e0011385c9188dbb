#include "support/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <cctype>
#include <ctime>
#include <mutex>
#include <thread>

namespace support::http_server {

namespace {

// One detached thread per connection. shutdown() waits until every connection thread has
// finished, so the httplib server outlives the work it hands out.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, fn]() mutable {
        fn();
        fn = nullptr;
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection on the accepting thread instead.
      fn();
      finished();
    }
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t running_ = 0;  // guarded by mutex_
};

// How a body write ended, seen from the content provider on the connection thread.
struct WriteOutcome {
  std::optional<Error> error;  // empty: written, or the peer had closed the connection
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool is_peer_gone(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN; }

}  // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Response Response::from_bytes(std::string bytes) {
  Response r;
  r.body = std::move(bytes);
  return r;
}

Response Response::from_text(std::string text) {
  Response r;
  r.body = std::move(text);
  r.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
  return r;
}

class Server::Impl {
 public:
  Impl(Handler handler, const Options& options) : handler_(std::move(handler)), options_(options) {
    http_.set_tcp_nodelay(true);
    // Unlike the library's default, no SO_REUSEPORT: a port another socket listens on must
    // fail to bind rather than be shared.
    http_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    http_.new_task_queue = [] { return new ThreadPerConnection(); };
    http_.set_keep_alive_max_count(100000);
    auto ms = options.write_timeout.count();
    http_.set_write_timeout(ms / 1000, (ms % 1000) * 1000);
    // An exception must not leak into the answer: answer 500 with nothing in it.
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res = httplib::Response();
      res.status = 500;
      res.set_content_provider(
          0, "", [](size_t, size_t, httplib::DataSink&) { return true; }, nullptr);
    });
    // Requests without a body are handed over before routing; the others after the library
    // has read their body, so the connection stays in step.
    http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (has_body_method(req.method)) return httplib::Server::HandlerResponse::Unhandled;
      serve(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    auto after_body = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    http_.Post(".*", after_body);
    http_.Put(".*", after_body);
    http_.Patch(".*", after_body);
    http_.Delete(".*", after_body);
  }

  static bool has_body_method(const std::string& m) {
    return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI";
  }

  Result<uint16_t, Error> bind(const std::string& host, int port) {
    errno = 0;
    int bound = port;
    if (port == 0) {
      bound = http_.bind_to_any_port(host);
      if (bound < 0) bound = -1;
    } else if (!http_.bind_to_port(host, port)) {
      bound = -1;
    }
    if (bound < 0) {
      int e = errno;
      return err(Error{e != 0 ? std::string(std::strerror(e)) : "cannot bind the address"});
    }
    return uint16_t(bound);
  }

  void run() {
    listener_ = std::thread([this] {
      ignore_error(http_.listen_after_bind(), "the end of accepting is reported through next()");
      listener_done_.store(true);
      std::lock_guard lock(mutex_);
      ended_flag_ = true;
      ended_.notify_all();
    });
    // The library ignores stop() until its accept loop runs: wait for that (or its end).
    while (!http_.is_running() && !listener_done_.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  void wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return ended_flag_; });
  }

  void stop() { http_.stop(); }

  ~Impl() {
    stop();
    if (listener_.joinable()) listener_.join();
  }

 private:
  // Runs on the connection thread: asks the handler for the answer and sets it up to be
  // written by the library, which reports the end of the write to the reply's on_sent.
  void serve(const httplib::Request& req, httplib::Response& res) {
    // Answers are always whole: forget any byte ranges the library parsed from the request
    // (the request object is the library's own, not const, so this is well-defined).
    const_cast<httplib::Request&>(req).ranges.clear();
    std::optional<Reply> reply = handler_(Request{req.method, req.target});
    Response answer;
    std::function<void(SendResult)> on_sent;
    if (reply) {
      answer = std::move(reply->response);
      on_sent = std::move(reply->on_sent);
    } else {
      answer.status = 500;
    }
    // Whatever happens below, on_sent must learn that the write is over.
    struct SentGuard {
      std::function<void(SendResult)>* on_sent;
      ~SentGuard() {
        if (*on_sent) (*on_sent)(err(Error{"the answer could not be written"}));
      }
    } guard{&on_sent};

    res.status = answer.status;
    std::string content_type;
    for (auto& [name, value] : answer.headers) {
      if (equals_ignoring_case(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    res.set_header("Date", http_date(std::chrono::system_clock::now()));
    res.set_header("Server", options_.server_name);
    res.set_header("Accept-Ranges", "none");

    if (answer.body.empty()) {
      // Nothing to stream: the library writes the headers with "Content-Length: 0". The
      // releaser alone (no provider) runs when the library is done with the answer; a
      // headers-only write reports no failure of its own, so this counts as success.
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
      res.content_provider_resource_releaser_ = [done = std::exchange(on_sent, nullptr)](bool) {
        if (done) done(SendResult{});
      };
      return;
    }
    auto body = std::make_shared<std::string>(std::move(answer.body));
    auto outcome = std::make_shared<WriteOutcome>();
    auto timeout = options_.write_timeout;
    auto provider = [body, outcome, timeout](size_t offset, size_t length, httplib::DataSink& sink) {
      errno = 0;
      auto started = std::chrono::steady_clock::now();
      if (sink.write(body->data() + offset, length)) return true;
      int e = errno;
      auto waited = std::chrono::steady_clock::now() - started;
      if (e != 0 && !is_peer_gone(e)) {
        outcome->error = Error{std::strerror(e)};
      } else if (e == 0 && waited >= timeout) {
        outcome->error = Error{"write timed out: the peer took no data for " +
                               std::to_string(timeout.count()) + " ms"};
      }
      // Otherwise the peer had closed the connection: not a failure of ours.
      return false;
    };
    // Runs when the library has finished with the answer (written, failed, or HEAD).
    auto released = [done = std::exchange(on_sent, nullptr), outcome](bool) {
      if (!done) return;
      if (outcome->error) {
        done(err(*outcome->error));
      } else {
        done(SendResult{});
      }
    };
    res.set_content_provider(body->size(), content_type, std::move(provider), std::move(released));
    // The library types an untyped body itself; an empty "Content-Type" would be wrong.
    if (content_type.empty()) res.headers.erase("Content-Type");
  }

  Handler handler_;
  Options options_;
  httplib::Server http_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ended_flag_ = false;  // guarded by mutex_
};

namespace {

Result<std::pair<std::string, int>, Error> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return err(Error{"invalid address: " + std::string(address)});
  std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return err(Error{"invalid port in address: " + std::string(address)});
  }
  return std::pair<std::string, int>{std::string(address.substr(0, colon)), port};
}

}  // namespace

Result<std::unique_ptr<Server>, Error> Server::start(std::string_view address, Handler handler,
                                                    Options options) {
  auto [host, port] = TRY(split_address(address));
  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_unique<Impl>(std::move(handler), options);
  server->port_ = TRY(server->impl_->bind(host, port));
  server->impl_->run();
  return server;
}

Server::~Server() = default;

void Server::wait() { impl_->wait(); }

void Server::stop() { impl_->stop(); }

}  // namespace support::http_server
