// The HTTP listener's request layer (framing, header parsing, the Host check, keep-alive,
// skipped bodies, refusals) fed one client's byte stream through a real connection: a
// socket pair whose server end a Worker serves on this thread. The input's head chooses
// where the stream is cut into the writes the server sees; the client half-closes at the
// end and takes every answer. Properties:
// - every request the handler got is answered once, in order, before any refusal; a refusal
//   (400, 413, 421, 431) comes at most once and last; the connection then ends;
// - without bodies in the stream, the handler gets exactly its complete requests (never a
//   half one), or fewer when one was refused or asked to close the connection;
// - the cuts change nothing: the same requests and answers as the stream written at once;
// - the server holds no more than a bounded amount of memory, whatever the stream.
//
// Input: a byte n, then (n % 8) cut offsets of 2 bytes each, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/http_listener.h"
#include "support/http_listener_worker.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VZ_FUZZ_COUNTS_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VZ_FUZZ_COUNTS_HEAP 1
#endif
#ifdef VZ_FUZZ_COUNTS_HEAP
// The sanitizer runtime's count of heap bytes in use (its header ships with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace http = support::http_listener;

namespace {

// What the server may hold for one connection beyond its baseline: the 8 KiB of request
// bytes, the answer in hand and bookkeeping.
constexpr size_t kMemoryBound = 256 * 1024;

size_t heap_in_use() {
#ifdef VZ_FUZZ_COUNTS_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  return 0;
#endif
}

struct Call {
  std::string method;
  std::string target;
  bool operator==(const Call&) const = default;
};

struct Answer {
  int status = 0;
  std::string body;
  bool closes = false;
  bool operator==(const Answer& o) const { return status == o.status && body == o.body; }
};

struct Outcome {
  std::vector<Call> calls;
  std::vector<Answer> answers;
};

// The answers in what the server wrote: each a head and, unless it answers HEAD (no body
// follows its head), as many body bytes as its Content-Length says.
std::vector<Answer> parse_answers(std::string_view wire) {
  std::vector<Answer> out;
  while (!wire.empty()) {
    size_t head_end = wire.find("\r\n\r\n");
    fuzz::require(head_end != std::string_view::npos, "every answer has a whole head",
                  std::string(wire.substr(0, 200)));
    std::string_view head = wire.substr(0, head_end + 2);
    wire.remove_prefix(head_end + 4);
    fuzz::require(head.starts_with("HTTP/1.1 ") && head.size() > 12, "an answer has a status line",
                  std::string(head));
    Answer a;
    a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    a.closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    size_t at = head.find("\r\nContent-Length: ");
    fuzz::require(at != std::string_view::npos, "an answer has a length", std::string(head));
    size_t length = size_t(std::atoll(std::string(head.substr(at + 18, 20)).c_str()));
    if (!wire.empty() && !wire.starts_with("HTTP/1.1 ")) {
      fuzz::require(wire.size() >= length, "an answer's body is whole");
      a.body = std::string(wire.substr(0, length));
      wire.remove_prefix(length);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Takes what the server wrote; true once it closed its side.
bool take_output(int fd, std::string& wire) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      wire.append(buffer, size_t(n));
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    fuzz::require(errno == EAGAIN, "reading the server's answers", std::strerror(errno));
    return false;
  }
}

// Serves one connection that writes `stream` in pieces ending at `cuts`, then half-closes.
Outcome serve(std::string_view stream, const std::vector<size_t>& cuts) {
  Outcome out;
  http::ServerState state;
  state.handler = [&out](const http::Request& r) -> std::optional<http::Reply> {
    out.calls.push_back({r.method, r.target});
    return http::Reply{http::Response::from_bytes("#" + std::to_string(out.calls.size() - 1)), {}};
  };
  state.options.poll_after_answer = std::chrono::microseconds(0);
  state.options.answer_timeout = state.options.idle_timeout = state.options.header_timeout =
      std::chrono::hours(1);
  state.options.host_names = {"localhost", "127.0.0.1"};
  state.port = 8080;
  const size_t baseline = heap_in_use();
  std::string wire;
  bool server_closed = false;
  {
    http::Worker worker(state);
    if (!worker.init()) fuzz::fail("worker init");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
      fuzz::fail("socketpair");
    worker.adopt(fds[0]);
    const int client = fds[1];
    // Lets the worker handle everything there is, taking what it writes as it goes.
    auto pump = [&] {
      for (int quiet = 0; quiet < 2;) {
        int n = worker.turn(std::chrono::milliseconds(0));
        if (n < 0) fuzz::fail("worker turn");
        server_closed = take_output(client, wire) || server_closed;
        quiet = n > 0 ? 0 : quiet + 1;
        if (heap_in_use() > baseline + wire.capacity() + kMemoryBound)
          fuzz::fail("the server's memory stays bounded");
      }
    };
    size_t at = 0;
    for (size_t cut : cuts) {
      while (at < cut) {
        ssize_t n = ::send(client, stream.data() + at, cut - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) at += size_t(n);
        if (n < 0 && errno != EAGAIN && errno != EINTR) at = cut;  // the server closed: drop
        pump();
      }
    }
    ::shutdown(client, SHUT_WR);
    pump();
    fuzz::require(server_closed, "the server ends the connection after the client's half-close");
    fuzz::require(state.connections.load() == 0, "the connection is closed on the server's side");
    ::close(client);
  }
  out.answers = parse_answers(wire);
  return out;
}

// Complete request headers in a stream without bodies, as the server must find them: blank
// lines before each are skipped; a header ends at an empty line; one that does not fit in
// the server's 8 KiB is where the server stops.
size_t complete_headers(std::string_view stream) {
  size_t count = 0;
  for (;;) {
    size_t start = stream.find_first_not_of("\r\n");
    if (start == std::string_view::npos) return count;
    stream.remove_prefix(start);
    size_t end = std::string_view::npos;
    for (size_t i = stream.find('\n'); i != std::string_view::npos; i = stream.find('\n', i + 1)) {
      if (i + 1 < stream.size() && stream[i + 1] == '\n') {
        end = i + 2;
        break;
      }
      if (i + 2 < stream.size() && stream[i + 1] == '\r' && stream[i + 2] == '\n') {
        end = i + 3;
        break;
      }
    }
    if (end == std::string_view::npos || end > http::kMaxHeaderSize) return count;
    ++count;
    stream.remove_prefix(end);
  }
}

bool mentions_a_body(std::string_view stream) {
  std::string lower(stream);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("content-length") != std::string::npos ||
         lower.find("transfer-encoding") != std::string::npos;
}

bool is_refusal(int status) {
  return status == 400 || status == 413 || status == 421 || status == 431;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t n_cuts = data[0] % 8;
  if (size < 1 + 2 * n_cuts) return 0;
  std::string_view stream = fuzz::as_text(data + 1 + 2 * n_cuts, size - 1 - 2 * n_cuts);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < n_cuts; ++i)
    cuts.push_back((size_t(data[1 + 2 * i]) | size_t(data[2 + 2 * i]) << 8) % (stream.size() + 1));
  cuts.push_back(stream.size());
  std::sort(cuts.begin(), cuts.end());

  const Outcome cut = serve(stream, cuts);
  const std::string detail(stream.substr(0, 300));

  // Answers: the handler's, in order, then at most one refusal, last.
  size_t handled = 0;
  for (size_t i = 0; i < cut.answers.size(); ++i) {
    const Answer& a = cut.answers[i];
    if (is_refusal(a.status)) {
      fuzz::require(i + 1 == cut.answers.size(), "a refusal is the last answer", detail);
      fuzz::require(a.closes, "a refusal closes the connection", detail);
      continue;
    }
    fuzz::require(a.status == 200, "answers are the handler's or refusals", detail);
    fuzz::require(i < cut.calls.size(), "no answer without a request", detail);
    const bool head = cut.calls[i].method == "HEAD";
    fuzz::require(a.body == (head ? "" : "#" + std::to_string(i)),
                  "each request is answered once, in order", detail);
    fuzz::require(!a.closes || i + 1 == cut.answers.size(), "nothing follows a closing answer",
                  detail);
    ++handled;
  }
  fuzz::require(handled == cut.calls.size(), "every request the handler got is answered", detail);

  if (!mentions_a_body(stream)) {
    const size_t complete = complete_headers(stream);
    // A refusal, or an answer to a request that asked for it, ends the connection early.
    const bool ended = !cut.answers.empty() && cut.answers.back().closes;
    fuzz::require(cut.calls.size() <= complete, "no request is taken before its header is whole",
                  detail);
    fuzz::require(ended || cut.calls.size() == complete, "every complete request is taken", detail);
  }

  if (cuts.size() > 1) {
    const Outcome whole = serve(stream, {stream.size()});
    fuzz::require(whole.calls == cut.calls, "cuts do not change the requests", detail);
    fuzz::require(whole.answers == cut.answers, "cuts do not change the answers", detail);
  }
  return 0;
}
