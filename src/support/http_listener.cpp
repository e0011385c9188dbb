#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "support/http_status.h"

namespace support::http_server {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection whose answer ends it may go on taking (and dropping) what the peer
// still sends, so that closing it does not reset the answer away before the peer read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr int kMaxEvents = 64;

bool is_peer_gone(int e) {
  return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN;
}

bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    size_t a = item.find_first_not_of(" \t"), b = item.find_last_not_of(" \t");
    if (a != std::string_view::npos && equals_ignoring_case(item.substr(a, b - a + 1), token))
      return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// What the header of one request says, or the status that refuses it.
struct ParsedRequest {
  int refusal = 0;  // 0: a request to hand to the handler
  Request request;
  bool keep_alive = true;
  uint64_t body_length = 0;
};

// Parses a request header (request line and fields, without the blank line).
ParsedRequest parse_header(std::string_view header) {
  ParsedRequest r;
  auto next_line = [&header]() {
    size_t eol = header.find('\n');
    std::string_view line = header.substr(0, eol);
    header = eol == std::string_view::npos ? std::string_view() : header.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  auto refuse = [&r](int status) {
    r.refusal = status;
    r.keep_alive = false;
    return r;
  };
  std::string_view line = next_line();
  size_t first = line.find(' '), last = line.rfind(' ');
  if (first == std::string_view::npos || first == last) return refuse(400);
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](char c) { return is_token_char(c); })) {
    return refuse(400);
  }
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c != 0x7f; }))
    return refuse(400);
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." ||
      !std::isdigit(static_cast<unsigned char>(version[7]))) {
    return refuse(400);
  }
  r.request.method = method;
  r.request.target = target;
  r.keep_alive = version != "HTTP/1.0";
  std::optional<uint64_t> length;
  bool chunked = false;
  while (!header.empty()) {
    line = next_line();
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return refuse(400);
    std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(c); }))
      return refuse(400);
    std::string_view value = line.substr(colon + 1);
    size_t a = value.find_first_not_of(" \t"), b = value.find_last_not_of(" \t");
    value = a == std::string_view::npos ? std::string_view() : value.substr(a, b - a + 1);
    if (equals_ignoring_case(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          (length && *length != n)) {
        return refuse(400);
      }
      length = n;
    } else if (equals_ignoring_case(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (equals_ignoring_case(name, "Connection")) {
      if (has_token(value, "close")) r.keep_alive = false;
      if (has_token(value, "keep-alive") && version == "HTTP/1.0") r.keep_alive = true;
    }
  }
  if (chunked || (length && *length > kMaxSkippedBody)) return refuse(413);
  r.body_length = length.value_or(0);
  return r;
}

// End of the header in `data` (the index just past the blank line), if it is all there.
std::optional<size_t> header_end(std::string_view data) {
  for (size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

size_t default_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return size_t(std::clamp(cpus, 1, 4));
}

}  // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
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

namespace {

enum class Phase {
  kReading,    // waiting for (the rest of) a request
  kWriting,    // an answer the peer has not taken yet
  kLingering,  // answered for the last time: dropping what the peer still sends
};

struct Connection {
  int fd = -1;
  size_t index = 0;  // in the worker's list
  Phase phase = Phase::kReading;
  Clock::time_point deadline;
  Clock::time_point last_active;
  // Request bytes received and not yet used; never more than kMaxHeaderSize.
  std::unique_ptr<char[]> in{new char[kMaxHeaderSize]};
  size_t in_len = 0;
  bool header_begun = false;
  uint64_t skip = 0;  // body bytes of the last request still to drop
  bool peer_closed = false;
  // The answer being written.
  std::string head;
  std::string body;
  size_t sent = 0;
  size_t held = 0;  // unsent bytes counted against the worker's budget
  bool close_after = false;
  bool linger_after = false;
  std::function<void(SendResult)> on_sent;
};

}  // namespace

class Server::Impl {
 public:
  Impl(Handler handler, Options options)
      : handler_(std::move(handler)), options_(std::move(options)) {}

  ~Impl() {
    stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  Result<uint16_t, Error> listen(const std::string& host, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
      return err(Error{"invalid host: " + host});
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return err(Error{std::strerror(errno)});
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0) {
      return err(Error{std::strerror(errno)});
    }
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return err(Error{std::strerror(errno)});
    }
    return ntohs(addr.sin_port);
  }

  Result<void, Error> run() {
    size_t n = options_.threads > 0 ? options_.threads : default_threads();
    size_t per_worker = std::max<size_t>(1, (options_.max_connections + n - 1) / n);
    for (size_t i = 0; i < n; ++i) {
      auto w = std::make_unique<Worker>(*this, per_worker);
      TRY(w->init());
      workers_.push_back(std::move(w));
    }
    try {
      for (auto& w : workers_) threads_.emplace_back([w = w.get()] { w->run(); });
    } catch (const std::system_error& e) {
      stop();
      return err(Error{e.what()});
    }
    return {};
  }

  void wait() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [this] { return ended_; });
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_flag_.store(true);
      ended_ = true;
      ended_cv_.notify_all();
    }
    // No more connections from here on; the descriptor is closed once the threads are gone.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& w : workers_) w->wake();
  }

 private:
  // One event loop: the connections it accepted, its timers and its budget of unsent bytes.
  class Worker {
   public:
    Worker(Impl& server, size_t max_connections)
        : server_(server), max_connections_(max_connections) {}
    ~Worker() {
      if (epoll_fd_ >= 0) ::close(epoll_fd_);
      if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    Result<void, Error> init() {
      epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
      wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (epoll_fd_ < 0 || wake_fd_ < 0) return err(Error{std::strerror(errno)});
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &wake_tag_;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
        return err(Error{std::strerror(errno)});
      if (!watch_listener()) return err(Error{std::strerror(errno)});
      return {};
    }

    void wake() {
      uint64_t one = 1;
      // Fails only when the counter is full, and a full counter wakes the loop all the same.
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    void run() {
      epoll_event events[kMaxEvents];
      next_scan_ = Clock::now() + scan_period();
      while (!server_.stopping()) {
        int n = std::exchange(answered_, false) &&
                        server_.options_.poll_after_answer > std::chrono::microseconds(0)
                    ? poll_briefly(events)
                    : 0;
        if (n == 0) {
          auto now = Clock::now();
          int timeout = int(std::chrono::ceil<std::chrono::milliseconds>(
                                std::max(next_scan_ - now, Clock::duration(0)))
                                .count());
          n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
        }
        if (n < 0 && errno != EINTR) break;
        now_ = Clock::now();
        for (int i = 0; i < n; ++i) {
          void* tag = events[i].data.ptr;
          if (tag == &wake_tag_) {
            uint64_t count;
            while (::read(wake_fd_, &count, sizeof count) > 0) {
            }
          } else if (tag == &listen_tag_) {
            accept_one();
          } else {
            on_event(*static_cast<Connection*>(tag), events[i].events);
          }
        }
        closed_.clear();
        if (now_ >= next_scan_) scan();
      }
      while (!connections_.empty()) close(*connections_.back(), err(Error{"the server stopped"}));
      closed_.clear();
    }

   private:
    // Looks for events without sleeping, for up to poll_after_answer: what a peer sends
    // right after taking an answer is then read without the thread being woken for it.
    int poll_briefly(epoll_event* events) {
      const auto until = Clock::now() + server_.options_.poll_after_answer;
      for (;;) {
        int n = epoll_wait(epoll_fd_, events, kMaxEvents, 0);
        if (n != 0 || Clock::now() >= until || server_.stopping()) return n;
      }
    }

    Clock::duration scan_period() const {
      auto shortest = std::min({server_.options_.answer_timeout, server_.options_.idle_timeout,
                                server_.options_.header_timeout});
      return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5),
                                         std::chrono::milliseconds(500));
    }

    bool watch_listener() {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = &listen_tag_;
      listening_ = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, server_.listen_fd_, &ev) == 0;
      return listening_;
    }

    void accept_one() {
      int fd = accept4(server_.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EPROTO) return;
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
          // Out of descriptors or memory: make room, and pause accepting for a moment so the
          // waiting connection does not spin the loop.
          if (Connection* idle = longest_idle()) {
            close(*idle, {});
            return;
          }
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, server_.listen_fd_, nullptr);
          listening_ = false;
          resume_listening_ = now_ + std::chrono::milliseconds(100);
          return;
        }
        server_.stop();  // the listening socket itself is broken: no more connections
        return;
      }
      if (connections_.size() >= max_connections_) {
        Connection* idle = longest_idle();
        if (!idle) {
          ::close(fd);
          return;
        }
        close(*idle, {});
      }
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->last_active = now_;
      c->deadline = now_ + server_.options_.idle_timeout;
      c->index = connections_.size();
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = c.get();
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return;
      }
      connections_.push_back(std::move(c));
    }

    // The connection to give up first for a new one: the one idle longest among those not
    // being answered.
    Connection* longest_idle() {
      Connection* best = nullptr;
      for (auto& c : connections_) {
        if (c->phase == Phase::kWriting) continue;
        if (!best || c->last_active < best->last_active) best = c.get();
      }
      return best;
    }

    void on_event(Connection& c, uint32_t events) {
      if (c.fd < 0) return;  // closed earlier in this round
      if (c.phase == Phase::kWriting) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) write_some(c);
        if (c.fd >= 0 && c.phase == Phase::kReading) serve(c);
        return;
      }
      if (c.phase == Phase::kLingering) {
        char sink[16384];
        for (;;) {
          ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
          if (n > 0) continue;
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) return;
          close(c, {});
          return;
        }
      }
      read_some(c);
      if (c.fd >= 0) serve(c);
    }

    void read_some(Connection& c) {
      if (c.in_len == kMaxHeaderSize) return;  // serve() answers a full buffer
      for (;;) {
        ssize_t n = ::recv(c.fd, c.in.get() + c.in_len, kMaxHeaderSize - c.in_len, 0);
        if (n > 0) {
          c.in_len += size_t(n);
          c.last_active = now_;
          return;
        }
        if (n == 0) {
          c.peer_closed = true;
          return;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) close(c, {});
        return;
      }
    }

    void drop_input(Connection& c, size_t n) {
      std::memmove(c.in.get(), c.in.get() + n, c.in_len - n);
      c.in_len -= n;
    }

    // Answers every complete request in the input, one after the other, until an answer
    // has to wait for the peer or more input is needed.
    void serve(Connection& c) {
      while (c.fd >= 0 && c.phase == Phase::kReading) {
        if (c.skip > 0) {
          size_t n = size_t(std::min<uint64_t>(c.skip, c.in_len));
          drop_input(c, n);
          c.skip -= n;
          if (c.skip > 0) {
            if (c.peer_closed) close(c, {});
            return;
          }
        }
        // Blank lines before a request line are allowed.
        size_t blank = 0;
        while (blank < c.in_len && (c.in[blank] == '\r' || c.in[blank] == '\n')) ++blank;
        drop_input(c, blank);
        std::string_view data(c.in.get(), c.in_len);
        auto end = header_end(data);
        if (!end) {
          if (c.peer_closed) {
            close(c, {});
          } else if (c.in_len == kMaxHeaderSize) {
            answer(c, ParsedRequest{.refusal = 431, .keep_alive = false});
          } else if (c.in_len > 0 && !c.header_begun) {
            c.header_begun = true;
            c.deadline = now_ + server_.options_.header_timeout;
          } else if (c.in_len == 0) {
            c.header_begun = false;
            c.deadline = c.last_active + server_.options_.idle_timeout;
          }
          return;
        }
        ParsedRequest request = parse_header(data.substr(0, *end));
        drop_input(c, *end);
        c.header_begun = false;
        c.skip = request.body_length;
        answer(c, request);
      }
    }

    void answer(Connection& c, const ParsedRequest& request) {
      Response response;
      std::function<void(SendResult)> on_sent;
      if (request.refusal != 0) {
        response = Response::from_text(std::string(http::reason_phrase(request.refusal)))
                       .with_status(request.refusal);
        c.linger_after = true;
      } else {
        std::optional<Reply> reply;
        try {
          reply = server_.handler_(request.request);
        } catch (...) {
          reply.reset();  // answered like a dropped request
        }
        if (reply) {
          response = std::move(reply->response);
          on_sent = std::move(reply->on_sent);
        } else {
          response.status = 500;
        }
      }
      bool keep_alive = request.keep_alive && !c.peer_closed;
      std::string& h = c.head;
      h.clear();
      h.reserve(256);
      h += "HTTP/1.1 ";
      h += std::to_string(response.status);
      h += ' ';
      h += http::reason_phrase(response.status);
      h += "\r\nDate: ";
      h += date();
      h += "\r\nServer: ";
      h += server_.options_.server_name;
      h += "\r\n";
      h += response.static_headers;
      for (auto& [name, value] : response.headers) {
        h += name;
        h += ": ";
        h += value;
        h += "\r\n";
      }
      char length[24];
      auto [length_end, ec] = std::to_chars(length, length + sizeof length, response.body.size());
      h += "Content-Length: ";
      h.append(length, length_end);
      h += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
      c.body = request.request.method == "HEAD" ? std::string() : std::move(response.body);
      c.sent = 0;
      c.close_after = !keep_alive;
      c.on_sent = std::move(on_sent);
      write_some(c);
    }

    // Writes what the peer takes now; the rest waits for the peer within the answer deadline.
    void write_some(Connection& c) {
      size_t total = c.head.size() + c.body.size();
      while (c.sent < total) {
        iovec iov[2];
        int parts = 0;
        if (c.sent < c.head.size()) {
          iov[parts++] = {c.head.data() + c.sent, c.head.size() - c.sent};
          if (!c.body.empty()) iov[parts++] = {c.body.data(), c.body.size()};
        } else {
          size_t at = c.sent - c.head.size();
          iov[parts++] = {c.body.data() + at, c.body.size() - at};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(parts);
        ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += size_t(n);
          c.last_active = now_;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          wait_for_peer(c, total - c.sent);
          return;
        }
        int e = errno;
        close(c, is_peer_gone(e) ? SendResult() : err(Error{std::strerror(e)}));
        return;
      }
      finish_answer(c);
    }

    void wait_for_peer(Connection& c, size_t unsent) {
      if (c.phase != Phase::kWriting) {
        c.phase = Phase::kWriting;
        c.deadline = now_ + server_.options_.answer_timeout;
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &c;
        epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
      }
      pending_bytes_ -= c.held;
      c.held = unsent;
      pending_bytes_ += c.held;
      // Too much held for peers that do not read: drop the most stalled answers first.
      while (pending_bytes_ > server_.options_.max_pending_bytes) {
        Connection* stalled = nullptr;
        for (auto& o : connections_) {
          if (o.get() == &c || o->phase != Phase::kWriting) continue;
          if (!stalled || o->last_active < stalled->last_active) stalled = o.get();
        }
        if (!stalled) break;
        close(*stalled, err(Error{"the answer was dropped: too many unsent answers"}));
      }
    }

    void finish_answer(Connection& c) {
      if (auto done = std::exchange(c.on_sent, nullptr)) done(SendResult());
      c.head.clear();
      c.body = std::string();
      pending_bytes_ -= c.held;
      c.held = 0;
      if (c.close_after) {
        if (!c.linger_after || c.peer_closed) {
          close(c, {});
          return;
        }
        ::shutdown(c.fd, SHUT_WR);
        c.phase = Phase::kLingering;
        c.deadline = now_ + std::min<Clock::duration>(kLingerTime, server_.options_.idle_timeout);
        set_events(c, EPOLLIN | EPOLLRDHUP);
        return;
      }
      if (c.phase == Phase::kWriting) set_events(c, EPOLLIN | EPOLLRDHUP);
      c.phase = Phase::kReading;
      answered_ = true;
      c.deadline = now_ + server_.options_.idle_timeout;
    }

    void set_events(Connection& c, uint32_t events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.ptr = &c;
      epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // Closes the connection; an answer still being written ends with `outcome`.
    void close(Connection& c, SendResult outcome) {
      if (c.fd < 0) return;
      ::close(c.fd);
      c.fd = -1;
      pending_bytes_ -= c.held;
      c.held = 0;
      if (auto done = std::exchange(c.on_sent, nullptr)) done(std::move(outcome));
      // Swap-remove; the object itself lives until the end of this round's events.
      size_t i = c.index;
      std::swap(connections_[i], connections_.back());
      connections_[i]->index = i;
      closed_.push_back(std::move(connections_.back()));
      connections_.pop_back();
    }

    // Ends connections whose deadline has passed; resumes accepting after a pause.
    void scan() {
      next_scan_ = now_ + scan_period();
      if (!listening_ && now_ >= resume_listening_) watch_listener();
      for (size_t i = 0; i < connections_.size();) {
        Connection& c = *connections_[i];
        if (c.deadline > now_) {
          ++i;
          continue;
        }
        if (c.phase == Phase::kWriting) {
          close(c, err(Error{"the peer did not take the answer within " +
                             std::to_string(server_.options_.answer_timeout.count()) + " ms"}));
        } else {
          close(c, {});
        }
      }
      closed_.clear();
    }

    const std::string& date() {
      std::time_t t = std::time(nullptr);
      if (t != date_time_) {
        date_time_ = t;
        date_ = http_date(std::chrono::system_clock::from_time_t(t));
      }
      return date_;
    }

    Impl& server_;
    size_t max_connections_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    char wake_tag_ = 0;
    char listen_tag_ = 0;
    bool listening_ = false;
    bool answered_ = false;  // an answer was sent whole in this round; the connection stays
    Clock::time_point resume_listening_;
    Clock::time_point next_scan_;
    Clock::time_point now_ = Clock::now();
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<Connection>> closed_;
    size_t pending_bytes_ = 0;
    std::time_t date_time_ = 0;
    std::string date_;
  };

  bool stopping() const { return stopping_flag_.load(std::memory_order_relaxed); }

  Handler handler_;
  Options options_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ended_cv_;
  std::atomic<bool> stopping_flag_{false};
  bool ended_ = false;  // guarded by mutex_
};

namespace {

Result<std::pair<std::string, int>, Error> split_address(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return err(Error{"invalid address: " + std::string(address)});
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
  server->impl_ = std::make_unique<Impl>(std::move(handler), std::move(options));
  server->port_ = TRY(server->impl_->listen(host, port));
  TRY(server->impl_->run());
  return server;
}

Server::~Server() = default;

void Server::wait() { impl_->wait(); }

void Server::stop() { impl_->stop(); }

}  // namespace support::http_server
