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
#include <deque>
#include <mutex>
#include <thread>

namespace support::http_server {

namespace detail {

// The meeting point of a connection thread, which waits for the answer and writes it, and
// the thread that answers the request.
struct Exchange {
  Exchange(std::string m, std::string t) : method(std::move(m)), target(std::move(t)) {}

  enum class State { Waiting, Answered, Dropped, Sent };

  const std::string method;
  const std::string target;

  std::mutex mutex;
  std::condition_variable changed;
  State state = State::Waiting;          // guarded by mutex
  Response response;                     // guarded by mutex until Answered
  std::optional<Error> send_error;       // guarded by mutex, set with Sent

  void set_state(State s) {
    std::lock_guard lock(mutex);
    state = s;
    changed.notify_all();
  }
};

}  // namespace detail

namespace {

using detail::Exchange;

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

Request::~Request() {
  if (!exchange_) return;
  std::lock_guard lock(exchange_->mutex);
  if (exchange_->state == Exchange::State::Waiting) {
    exchange_->state = Exchange::State::Dropped;
    exchange_->changed.notify_all();
  }
}

const std::string& Request::method() const { return exchange_->method; }
const std::string& Request::target() const { return exchange_->target; }

Result<void, Error> Request::respond(Response response) && {
  auto exchange = std::move(exchange_);
  std::unique_lock lock(exchange->mutex);
  exchange->response = std::move(response);
  exchange->state = Exchange::State::Answered;
  exchange->changed.notify_all();
  exchange->changed.wait(lock, [&] { return exchange->state == Exchange::State::Sent; });
  if (exchange->send_error) return err(*exchange->send_error);
  return {};
}

class Server::Impl {
 public:
  explicit Impl(const Options& options) : options_(options) {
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
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    http_.Post(".*", handler);
    http_.Put(".*", handler);
    http_.Patch(".*", handler);
    http_.Delete(".*", handler);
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
      close_queue();
    });
    // The library ignores stop() until its accept loop runs: wait for that (or its end).
    while (!http_.is_running() && !listener_done_.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }

  std::optional<std::shared_ptr<Exchange>> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  void stop() {
    http_.stop();
    close_queue();
  }

  ~Impl() {
    stop();
    if (listener_.joinable()) listener_.join();
  }

 private:
  bool push(const std::shared_ptr<Exchange>& e) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(e);
    ready_.notify_one();
    return true;
  }

  void close_queue() {
    std::deque<std::shared_ptr<Exchange>> left;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      left.swap(queue_);
      ready_.notify_all();
    }
    for (auto& e : left) e->set_state(Exchange::State::Dropped);
  }

  // Runs on the connection thread: queues the request, waits for its answer and sets it up
  // to be written by the library, which reports the end of the write to the answerer.
  void serve(const httplib::Request& req, httplib::Response& res) {
    // Answers are always whole: forget any byte ranges the library parsed from the request
    // (the request object is the library's own, not const, so this is well-defined).
    const_cast<httplib::Request&>(req).ranges.clear();
    auto exchange = std::make_shared<Exchange>(req.method, req.target);
    Response answer;
    answer.status = 500;
    if (push(exchange)) {
      std::unique_lock lock(exchange->mutex);
      exchange->changed.wait(lock, [&] { return exchange->state != Exchange::State::Waiting; });
      if (exchange->state == Exchange::State::Answered) answer = std::move(exchange->response);
    }
    // Whatever happens below, the answerer must learn that the write is over.
    struct SentGuard {
      std::shared_ptr<Exchange> exchange;
      bool armed = true;
      ~SentGuard() {
        if (!armed) return;
        std::lock_guard lock(exchange->mutex);
        exchange->send_error = Error{"the answer could not be written"};
        exchange->state = Exchange::State::Sent;
        exchange->changed.notify_all();
      }
    } guard{exchange};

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
      // Nothing to stream: the library writes the headers with "Content-Length: 0" after
      // this returns. The answerer is released now; there is no body write to report on.
      if (!content_type.empty()) res.set_header("Content-Type", content_type);
      guard.armed = false;
      exchange->set_state(Exchange::State::Sent);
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
    auto released = [exchange, outcome](bool) {
      std::lock_guard lock(exchange->mutex);
      exchange->send_error = outcome->error;
      exchange->state = Exchange::State::Sent;
      exchange->changed.notify_all();
    };
    res.set_content_provider(body->size(), content_type, std::move(provider), std::move(released));
    // The library types an untyped body itself; an empty "Content-Type" would be wrong.
    if (content_type.empty()) res.headers.erase("Content-Type");
    guard.armed = false;
  }

  Options options_;
  httplib::Server http_;
  std::thread listener_;
  std::atomic<bool> listener_done_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Exchange>> queue_;  // guarded by mutex_
  bool closed_ = false;                           // guarded by mutex_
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

Result<std::unique_ptr<Server>, Error> Server::start(std::string_view address, Options options) {
  auto [host, port] = TRY(split_address(address));
  std::unique_ptr<Server> server(new Server());
  server->options_ = options;
  server->impl_ = std::make_unique<Impl>(server->options_);
  server->port_ = TRY(server->impl_->bind(host, port));
  server->impl_->run();
  return server;
}

Server::~Server() = default;

std::optional<Request> Server::next() {
  auto exchange = impl_->pop();
  if (!exchange) return std::nullopt;
  return Request(std::move(*exchange));
}

void Server::stop() { impl_->stop(); }

}  // namespace support::http_server
