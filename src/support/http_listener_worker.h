// One event-loop thread of the HTTP listener (http_listener.h): the connections it took
// over, their requests read and answered without blocking, their deadlines, and its budget
// of unsent answer bytes. The server runs one Worker per thread; the threads share a
// ServerState.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/http_listener.h"
#include "support/result.h"

struct epoll_event;

namespace support::http_listener {

struct Connection;
struct ParsedRequest;

// What the threads of one server share. The handler and the options do not change once the
// threads run; the rest is atomic.
struct ServerState {
  Handler handler;
  Options options;
  int listen_fd = -1;  // accepting; -1: connections only come through Worker::adopt
  uint16_t port = 0;   // what an own Host must name (see Options::host_names)
  std::atomic<bool> stopping{false};
  std::atomic<size_t> connections{0};  // open over all threads, against max_connections
  // Stops the server when its listening socket fails for good.
  std::function<void()> stop;
};

// Thread-affine: after init(), used by one thread at a time (the one that runs it), except
// wake(), which any thread may call.
class Worker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Worker(ServerState& server);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Closes the connections still open.
  ~Worker();

  // Makes the event loop and watches the server's listening socket (if any).
  Result<void, Error> init();

  // Serves until the server stops, then closes every connection.
  void run();

  // Handles what happens within `wait` (at most until the next deadline check): accepts
  // connections, reads requests and answers them, writes what peers take. Returns how many
  // events it handled, or -1 when the event loop itself failed.
  int turn(Clock::duration wait);

  // Takes over a connected, non-blocking socket as one of this thread's connections, or
  // answers it 503 and closes it when the server holds max_connections already.
  void adopt(int fd);

  // Makes a turn that waits return at once; any thread.
  void wake();

 private:
  int poll_briefly(epoll_event* events);
  Clock::duration scan_period() const;
  bool watch_listener();
  void accept_one();
  void refuse_busy(int fd);
  void on_event(Connection& c, uint32_t events);
  void read_some(Connection& c);
  void note_arrival(Connection& c, const timespec* stamp);
  void serve(Connection& c);
  void answer(Connection& c, const ParsedRequest& request);
  void write_some(Connection& c);
  bool next_piece(Connection& c);
  void wait_for_peer(Connection& c);
  void finish_answer(Connection& c);
  void set_events(Connection& c, uint32_t events);
  void close(Connection& c, SendResult outcome);
  void scan();
  const std::string& date();

  ServerState& server_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  char wake_tag_ = 0;
  char listen_tag_ = 0;
  bool listening_ = false;
  // An answer was written whole in this turn on a connection whose requests follow their
  // answers within poll_after_answer: look for the next one before sleeping.
  bool poll_next_ = false;
  Clock::time_point resume_listening_;
  Clock::time_point next_scan_;
  Clock::time_point now_ = Clock::now();
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> closed_;
  size_t pending_bytes_ = 0;
  std::time_t date_time_ = 0;
  std::string date_;
};

}  // namespace support::http_listener
