#include "support/http_listener_worker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "support/http_request_header.h"
#include "support/http_status.h"

namespace support::http_listener {
namespace {

using Clock = Worker::Clock;

// How long a connection whose answer ends it may go on taking (and dropping) what the peer
// still sends, so that closing it does not reset the answer away before the peer read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr int kMaxEvents = 64;
// Bytes of streamed bodies one connection makes and writes in one turn; then the other
// connections of the thread get theirs.
constexpr size_t kStreamSlice = size_t{1} << 20;

bool is_peer_gone(int e) {
  return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN;
}

enum class Phase {
  kReading,    // waiting for (the rest of) a request
  kWriting,    // an answer the peer has not taken yet
  kLingering,  // answered for the last time: dropping what the peer still sends
};

timespec realtime_now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

std::chrono::nanoseconds between(const timespec& from, const timespec& to) {
  return std::chrono::seconds(to.tv_sec - from.tv_sec) +
         std::chrono::nanoseconds(to.tv_nsec - from.tv_nsec);
}

}  // namespace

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
  // When the last answer was written whole (wall clock, as the kernel stamps arrivals;
  // tv_sec 0: none yet), and whether the request after it came within poll_after_answer.
  timespec answered_at{};
  bool quick = false;
  // The answer being written: its head, then its body, held whole or streamed.
  std::string head;
  size_t head_sent = 0;
  std::string body;
  size_t body_sent = 0;
  std::unique_ptr<BodyStream> stream;
  std::string_view piece;    // of the stream, not written yet
  uint64_t stream_left = 0;  // bytes the stream has still to make
  size_t held = 0;           // unsent bytes counted against the worker's budget
  bool close_after = false;
  std::function<void(SendResult)> on_sent;
};

Worker::Worker(ServerState& server) : server_(server) {}

Worker::~Worker() {
  while (!connections_.empty()) close(*connections_.back(), err(Error{"the server stopped"}));
  closed_.clear();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<void, Error> Worker::init() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) return err(Error{std::strerror(errno)});
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_tag_;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    return err(Error{std::strerror(errno)});
  if (server_.listen_fd >= 0 && !watch_listener()) return err(Error{std::strerror(errno)});
  next_scan_ = Clock::now() + scan_period();
  return {};
}

void Worker::wake() {
  uint64_t one = 1;
  // Fails only when the counter is full, and a full counter wakes the loop all the same.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Worker::run() {
  while (!server_.stopping.load(std::memory_order_relaxed)) {
    if (turn(scan_period()) < 0) break;
  }
  while (!connections_.empty()) close(*connections_.back(), err(Error{"the server stopped"}));
  closed_.clear();
}

int Worker::turn(Clock::duration wait) {
  epoll_event events[kMaxEvents];
  int n = std::exchange(poll_next_, false) ? poll_briefly(events) : 0;
  if (n == 0) {
    auto until = std::min(Clock::now() + wait, next_scan_);
    int timeout = int(std::chrono::ceil<std::chrono::milliseconds>(
                          std::max(until - Clock::now(), Clock::duration(0)))
                          .count());
    n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
  }
  if (n < 0) return errno == EINTR ? 0 : -1;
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
  return n;
}

// Looks for events without sleeping, for up to poll_after_answer: what a peer sends right
// after taking an answer is then read without the thread being woken for it.
int Worker::poll_briefly(epoll_event* events) {
  const auto until = Clock::now() + server_.options.poll_after_answer;
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, kMaxEvents, 0);
    if (n != 0 || Clock::now() >= until || server_.stopping.load(std::memory_order_relaxed))
      return n;
  }
}

Clock::duration Worker::scan_period() const {
  const Options& o = server_.options;
  auto shortest = std::min({o.answer_timeout, o.idle_timeout, o.header_timeout});
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5),
                                     std::chrono::milliseconds(500));
}

bool Worker::watch_listener() {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listen_tag_;
  listening_ = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, server_.listen_fd, &ev) == 0;
  return listening_;
}

void Worker::accept_one() {
  int fd = accept4(server_.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    adopt(fd);
    return;
  }
  int e = errno;
  if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EPROTO) return;
  if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
    // Out of descriptors or memory: pause accepting for a moment so the waiting connection
    // does not spin the loop.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, server_.listen_fd, nullptr);
    listening_ = false;
    resume_listening_ = now_ + std::chrono::milliseconds(100);
    return;
  }
  if (server_.stop) server_.stop();  // the listening socket itself is broken
}

void Worker::adopt(int fd) {
  if (server_.connections.fetch_add(1) >= server_.options.max_connections) {
    server_.connections.fetch_sub(1);
    refuse_busy(fd);
    return;
  }
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  // Arrival times of requests tell whether polling after an answer pays.
  if (server_.options.poll_after_answer > std::chrono::microseconds(0))
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &yes, sizeof yes);
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->last_active = now_ = Clock::now();
  c->deadline = now_ + server_.options.idle_timeout;
  c->index = connections_.size();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = c.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    server_.connections.fetch_sub(1);
    return;
  }
  connections_.push_back(std::move(c));
}

// A connection beyond max_connections: answered 503 at once and closed. What the peer sent
// so far is taken first, so that closing does not reset the answer away.
void Worker::refuse_busy(int fd) {
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  const std::string_view reason = http::reason_phrase(503);
  std::string answer = "HTTP/1.1 503 ";
  answer += reason;
  answer += "\r\nDate: " + date() + "\r\nServer: " + server_.options.server_name +
            "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
            std::to_string(reason.size()) + "\r\nConnection: close\r\n\r\n";
  answer += reason;
  [[maybe_unused]] ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void Worker::on_event(Connection& c, uint32_t events) {
  if (c.fd < 0) return;  // closed earlier in this turn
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

void Worker::read_some(Connection& c) {
  if (c.in_len == kMaxHeaderSize) return;  // serve() answers a full buffer
  for (;;) {
    iovec iov{c.in.get() + c.in_len, kMaxHeaderSize - c.in_len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(c.fd, &msg, 0);
    if (n > 0) {
      const timespec* stamp = nullptr;
      for (cmsghdr* m = CMSG_FIRSTHDR(&msg); m; m = CMSG_NXTHDR(&msg, m)) {
        if (m->cmsg_level == SOL_SOCKET && m->cmsg_type == SCM_TIMESTAMPNS)
          stamp = reinterpret_cast<const timespec*>(CMSG_DATA(m));
      }
      if (c.in_len == 0) note_arrival(c, stamp);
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

// The first bytes of a request arrived: it counts as quick when they came within
// poll_after_answer of the previous answer (by the kernel's stamp, or now without one).
void Worker::note_arrival(Connection& c, const timespec* stamp) {
  if (c.answered_at.tv_sec == 0) return;
  timespec arrived = stamp ? *stamp : realtime_now();
  c.quick = between(c.answered_at, arrived) < server_.options.poll_after_answer;
  c.answered_at = {};
}

// Answers every complete request in the input, one after the other, until an answer has to
// wait for the peer or more input is needed.
void Worker::serve(Connection& c) {
  auto drop_input = [&c](size_t n) {
    std::memmove(c.in.get(), c.in.get() + n, c.in_len - n);
    c.in_len -= n;
  };
  while (c.fd >= 0 && c.phase == Phase::kReading) {
    if (c.skip > 0) {
      size_t n = size_t(std::min<uint64_t>(c.skip, c.in_len));
      drop_input(n);
      c.skip -= n;
      if (c.skip > 0) {
        if (c.peer_closed) close(c, {});
        return;
      }
    }
    // Blank lines before a request line are allowed.
    size_t blank = 0;
    while (blank < c.in_len && (c.in[blank] == '\r' || c.in[blank] == '\n')) ++blank;
    drop_input(blank);
    std::string_view data(c.in.get(), c.in_len);
    auto end = header_end(data);
    if (!end) {
      if (c.peer_closed) {
        close(c, {});
      } else if (c.in_len == kMaxHeaderSize) {
        answer(c, ParsedRequest{.refusal = 431, .keep_alive = false});
      } else if (c.in_len > 0 && !c.header_begun) {
        c.header_begun = true;
        c.deadline = now_ + server_.options.header_timeout;
      } else if (c.in_len == 0) {
        c.header_begun = false;
        c.deadline = c.last_active + server_.options.idle_timeout;
      }
      return;
    }
    const OwnHost own{server_.options.host_names, server_.port};
    ParsedRequest request =
        parse_header(data.substr(0, *end), server_.options.host_names.empty() ? nullptr : &own);
    drop_input(*end);
    c.header_begun = false;
    c.skip = request.body_length;
    answer(c, request);
  }
}

void Worker::answer(Connection& c, const ParsedRequest& request) {
  Response response;
  std::function<void(SendResult)> on_sent;
  if (request.refusal != 0) {
    response = Response::from_text(std::string(http::reason_phrase(request.refusal)))
                   .with_status(request.refusal);
  } else {
    std::optional<Reply> reply;
    try {
      reply = server_.handler(request.request);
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
  const bool keep_alive = request.keep_alive && !c.peer_closed;
  const uint64_t length = response.stream ? response.stream->size() : response.body.size();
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
  h += server_.options.server_name;
  h += "\r\n";
  h += response.static_headers;
  for (auto& [name, value] : response.headers) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  }
  char digits[24];
  auto [digits_end, ec] = std::to_chars(digits, digits + sizeof digits, length);
  h += "Content-Length: ";
  h.append(digits, digits_end);
  h += keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  c.head_sent = 0;
  c.body_sent = 0;
  if (request.request.method == "HEAD") {
    c.body = std::string();
    c.stream.reset();
    c.stream_left = 0;
  } else {
    c.body = std::move(response.body);
    c.stream = std::move(response.stream);
    c.stream_left = c.stream ? length : 0;
  }
  c.piece = {};
  c.close_after = !keep_alive;
  c.on_sent = std::move(on_sent);
  write_some(c);
}

// Makes the stream's next piece when the last one was written; false when the connection
// was closed for a stream that failed.
bool Worker::next_piece(Connection& c) {
  auto piece = c.stream->next();
  if (!piece) {
    close(c, err(std::move(piece.error())));
    return false;
  }
  if (piece->empty() || piece->size() > c.stream_left) {
    close(c, err(Error{"the answer's body stream does not match its length"}));
    return false;
  }
  c.piece = *piece;
  c.stream_left -= piece->size();
  return true;
}

// Writes what the peer takes now; the rest waits for the peer within the answer deadline.
// A streamed body is made as it is written, one slice per turn.
void Worker::write_some(Connection& c) {
  size_t slice = kStreamSlice;
  for (;;) {
    if (c.stream && c.piece.empty() && c.stream_left > 0) {
      if (slice == 0) {  // the thread's other connections first
        wait_for_peer(c);
        return;
      }
      if (!next_piece(c)) return;
      slice -= std::min(slice, c.piece.size());
    }
    iovec iov[2];
    int parts = 0;
    if (c.head_sent < c.head.size())
      iov[parts++] = {c.head.data() + c.head_sent, c.head.size() - c.head_sent};
    if (c.stream) {
      if (!c.piece.empty()) iov[parts++] = {const_cast<char*>(c.piece.data()), c.piece.size()};
    } else if (c.body_sent < c.body.size()) {
      iov[parts++] = {c.body.data() + c.body_sent, c.body.size() - c.body_sent};
    }
    if (parts == 0) break;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = size_t(parts);
    ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    if (n > 0) {
      size_t left = size_t(n);
      size_t of_head = std::min(left, c.head.size() - c.head_sent);
      c.head_sent += of_head;
      left -= of_head;
      if (c.stream) {
        c.piece.remove_prefix(left);
      } else {
        c.body_sent += left;
      }
      c.last_active = now_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      wait_for_peer(c);
      return;
    }
    int e = errno;
    close(c, is_peer_gone(e) ? SendResult() : err(Error{std::strerror(e)}));
    return;
  }
  finish_answer(c);
}

void Worker::wait_for_peer(Connection& c) {
  if (c.phase != Phase::kWriting) {
    c.phase = Phase::kWriting;
    c.deadline = now_ + server_.options.answer_timeout;
    set_events(c, EPOLLOUT);
  }
  // What the answer holds unsent: its head and body, or the piece of its stream in hand.
  const size_t unsent =
      (c.head.size() - c.head_sent) + (c.stream ? c.piece.size() : c.body.size() - c.body_sent);
  pending_bytes_ -= c.held;
  c.held = unsent;
  pending_bytes_ += c.held;
  // Too much held for peers that do not read: drop the most stalled answers first.
  while (pending_bytes_ > server_.options.max_pending_bytes) {
    Connection* stalled = nullptr;
    for (auto& o : connections_) {
      if (o.get() == &c || o->phase != Phase::kWriting) continue;
      if (!stalled || o->last_active < stalled->last_active) stalled = o.get();
    }
    if (!stalled) break;
    close(*stalled, err(Error{"the answer was dropped: too many unsent answers"}));
  }
}

void Worker::finish_answer(Connection& c) {
  if (auto done = std::exchange(c.on_sent, nullptr)) done(SendResult());
  c.head.clear();
  c.body = std::string();
  c.stream.reset();
  c.piece = {};
  pending_bytes_ -= c.held;
  c.held = 0;
  if (c.close_after) {
    // What the peer sent after this request (pipelined requests, a body) must not be left
    // unread at the close, which would reset the connection and could lose the answer.
    if (c.peer_closed) {
      close(c, {});
      return;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::kLingering;
    c.deadline = now_ + std::min<Clock::duration>(kLingerTime, server_.options.idle_timeout);
    set_events(c, EPOLLIN | EPOLLRDHUP);
    return;
  }
  if (c.phase == Phase::kWriting) set_events(c, EPOLLIN | EPOLLRDHUP);
  c.phase = Phase::kReading;
  c.deadline = now_ + server_.options.idle_timeout;
  if (server_.options.poll_after_answer > std::chrono::microseconds(0)) {
    c.answered_at = realtime_now();
    if (c.quick) poll_next_ = true;
  }
}

void Worker::set_events(Connection& c, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &c;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev);
}

// Closes the connection; an answer still being written ends with `outcome`.
void Worker::close(Connection& c, SendResult outcome) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
  server_.connections.fetch_sub(1);
  pending_bytes_ -= c.held;
  c.held = 0;
  c.stream.reset();
  if (auto done = std::exchange(c.on_sent, nullptr)) done(std::move(outcome));
  // Swap-remove; the object itself lives until the end of this turn's events.
  size_t i = c.index;
  std::swap(connections_[i], connections_.back());
  connections_[i]->index = i;
  closed_.push_back(std::move(connections_.back()));
  connections_.pop_back();
}

// Ends connections whose deadline has passed; resumes accepting after a pause.
void Worker::scan() {
  next_scan_ = now_ + scan_period();
  if (!listening_ && server_.listen_fd >= 0 && now_ >= resume_listening_) watch_listener();
  for (size_t i = 0; i < connections_.size();) {
    Connection& c = *connections_[i];
    if (c.deadline > now_) {
      ++i;
      continue;
    }
    if (c.phase == Phase::kWriting) {
      close(c, err(Error{"the peer did not take the answer within " +
                         std::to_string(server_.options.answer_timeout.count()) + " ms"}));
    } else {
      close(c, {});
    }
  }
  closed_.clear();
}

const std::string& Worker::date() {
  std::time_t t = std::time(nullptr);
  if (t != date_time_) {
    date_time_ = t;
    date_ = http_date(std::chrono::system_clock::from_time_t(t));
  }
  return date_;
}

}  // namespace support::http_listener
