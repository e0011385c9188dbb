/*
 * Implements the listener's start and shutdown: Server::start splits "host:port", builds an Impl
 * holding the shared ServerState, binds a non-blocking IPv4 socket, then creates Workers on that
 * state and runs each on its own thread. stop() sets the stopping flag, releases wait(), shuts the
 * listening socket down and wakes every worker. The destructor then joins the threads, destroys
 * the workers and only then closes the descriptor. The file also formats Date values and builds
 * simple Responses.
 */
#include "support/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/http_listener_worker.h"

namespace support::http_listener {
namespace {

size_t default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed affinity query counts as one CPU; the clamp keeps 1..4, so 8 CPUs give 4 threads.
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return size_t(std::clamp(cpus, 1, 4));
}

Result<std::pair<std::string, int>, Error> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return err(Error{"invalid address: " + std::string(address)});
  std::string_view port_text = address.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars must consume the whole port text, so "80x" and an empty port fail; "70000" fails
  // the range check.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return err(Error{"invalid port in address: " + std::string(address)});
  }
  return std::pair<std::string, int>{std::string(address.substr(0, colon)), port};
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r gives UTC without shared static storage; tm_wday (0..6) and tm_mon (0..11) index the
  // tables directly.
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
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
  Impl(Handler handler, Options options) {
    state_.handler = std::move(handler);
    state_.options = std::move(options);
    // The callback captures this, so it must not be invoked after Impl is destroyed.
    state_.stop = [this] { stop(); };
  }

  // The descriptor is closed last so that no running thread still uses it or a reused number.
  ~Impl() {
    stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    workers_.clear();
    if (state_.listen_fd >= 0) ::close(state_.listen_fd);
  }

  Result<uint16_t, Error> listen(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
      return err(Error{"invalid host: " + host});
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(Error{std::strerror(errno)});
    // Stored before bind so that a failed bind or listen still has its descriptor closed by the
    // destructor.
    state_.listen_fd = fd;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      return err(Error{std::strerror(errno)});
    }
    // Reads back the bound address, which yields the port the system picked when port 0 was asked.
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return err(Error{std::strerror(errno)});
    }
    state_.port = ntohs(addr.sin_port);
    return state_.port;
  }

  Result<void, Error> run() {
    size_t n = state_.options.threads > 0 ? state_.options.threads : default_threads();
    for (size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>(state_);
      // A failing init returns before any thread starts; workers already built are destroyed with
      // Impl.
      TRY(w->init());
      workers_.push_back(std::move(w));
    }
    try {
      // Thread creation may throw; stop() then wakes the threads already started, which the
      // destructor joins.
      for (auto& w : workers_) threads_.emplace_back([w = w.get()] { w->run(); });
    } catch (const std::system_error& e) {
      stop();
      return err(Error{e.what()});
    }
    return {};
  }

  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a stop() that ran before wait() and spurious wakeups.
    ended_cv_.wait(lock, [this] { return ended_; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so a waiter cannot miss ended_ between its check and its sleep.
      state_.stopping.store(true);
      ended_ = true;
      ended_cv_.notify_all();
    }
    // No more connections from here on; the descriptor is closed once the threads are gone.
    if (state_.listen_fd >= 0) ::shutdown(state_.listen_fd, SHUT_RDWR);
    for (auto& w : workers_) w->wake();
  }

 private:
  ServerState state_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by mutex_
};

Result<std::unique_ptr<Server>, Error> Server::start(std::string_view address, Handler handler,
                                                     Options options) {
  auto [host, port] = TRY(split_address(address));
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Server> server(new Server());
  server->impl_ = std::make_unique<Impl>(std::move(handler), std::move(options));
  server->port_ = TRY(server->impl_->listen(host, port));
  TRY(server->impl_->run());
  return server;
}

Server::~Server() = default;

void Server::wait() { impl_->wait(); }

void Server::stop() { impl_->stop(); }

}  // namespace support::http_listener
