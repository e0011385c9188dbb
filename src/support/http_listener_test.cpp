#include "support/http_listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace support::http_listener {
namespace {

using ::testing::HasSubstr;

// A plain TCP client on 127.0.0.1, so the tests see the exact bytes on the wire.
class Client {
 public:
  explicit Client(uint16_t port, int receive_buffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // A generous deadline for each read: the sanitizer builds on a loaded machine are slow.
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(); }
  bool connected() const { return connected_; }
  void send(const std::string& text) {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  }
  // Everything until the server closes the connection (or a read waits 30 s).
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, size_t(n));
    }
  }
  // Reads until `marker` has arrived.
  std::string read_until(const std::string& marker) {
    std::string out;
    char buf[4096];
    while (out.find(marker) == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // Sends what the server takes; false once it refuses more.
  bool try_send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // What the next read gives: bytes read, 0 at the peer's orderly close, -errno on failure.
  ssize_t next_read() {
    char c;
    ssize_t n = recv(fd_, &c, 1, 0);
    return n < 0 ? -errno : n;
  }
  // Whether answer bytes are waiting to be read (the connection is open and was answered).
  bool has_data() {
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string get(const std::string& target, const char* method = "GET") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
}

std::unique_ptr<Server> start(Handler handler, Options options = {}) {
  auto server = Server::start("127.0.0.1:0", std::move(handler), std::move(options));
  EXPECT_TRUE(server) << server.error().text;
  return server ? std::move(*server) : nullptr;
}

// Replies with `response`; the outcome of the write is delivered to the returned future.
struct Recorder {
  std::promise<SendResult> sent;
  Reply reply(Response response) {
    return Reply{std::move(response), [this](SendResult r) { sent.set_value(std::move(r)); }};
  }
};

TEST(HttpListenerTest, PassesRawTargetsAndWritesAnswersWithDateAndServer) {
  Recorder recorder;
  Request seen;
  auto server = start([&](const Request& r) -> std::optional<Reply> {
    seen = r;
    return recorder.reply(
        Response::from_text("Not here").with_status(404).with_header("X-Extra", "1"));
  });
  ASSERT_TRUE(server);
  EXPECT_NE(server->port(), 0);
  Client client(server->port());
  client.send(get("//app///a%20b.js?x=1&y"));
  std::string wire = client.read_all();
  // The outcome arrives after the handler ran: reading `seen` after it is ordered.
  auto sent = recorder.sent.get_future().get();
  EXPECT_TRUE(sent) << sent.error().text;
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "//app///a%20b.js?x=1&y");

  EXPECT_THAT(wire, ::testing::StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Type: text/plain; charset=UTF-8\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 8\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nX-Extra: 1\r\n"));
  EXPECT_THAT(wire, HasSubstr("\r\nServer: vesk-zarn\r\n"));
  // "Date: Sun, 06 Nov 1994 08:49:37 GMT": the shape of an IMF-fixdate.
  size_t date = wire.find("\r\nDate: ");
  ASSERT_NE(date, std::string::npos) << wire;
  std::string value = wire.substr(date + 8, wire.find("\r\n", date + 2) - date - 8);
  EXPECT_EQ(value.size(), 29u) << value;
  EXPECT_EQ(value.substr(3, 2), ", ");
  EXPECT_EQ(value.substr(25), " GMT");
  EXPECT_EQ(value[19], ':');
  EXPECT_NE(std::string("MonTueWedThuFriSatSun").find(value.substr(0, 3)), std::string::npos);
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\nNot here"));
}

TEST(HttpListenerTest, HttpDateIsImfFixdate) {
  EXPECT_EQ(http_date(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HttpListenerTest, HeadGetsHeadersWithoutBodyAndOtherMethodsReachTheHandler) {
  auto server = start([](const Request& r) -> std::optional<Reply> {
    return Reply{
        Response::from_bytes(r.method == "HEAD" ? "0123456789" : r.method + " " + r.target), {}};
  });
  ASSERT_TRUE(server);
  Client head(server->port());
  head.send("HEAD /a HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n");
  std::string wire = head.read_all();
  EXPECT_THAT(wire, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));  // answers are whole
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 10\r\n"));
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\n"));

  // A request with a body reaches the handler too; the body is read, so the next request
  // on the same connection is understood.
  Client post(server->port());
  post.send("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_THAT(post.read_until("POST /p"), HasSubstr("\r\n\r\nPOST /p"));
  post.send(get("/second"));
  EXPECT_THAT(post.read_all(), ::testing::EndsWith("\r\n\r\nGET /second"));
}

TEST(HttpListenerTest, DroppedRequestIsAnswered500WithEmptyBody) {
  auto server = start([](const Request&) -> std::optional<Reply> { return std::nullopt; });
  ASSERT_TRUE(server);
  Client client(server->port());
  client.send(get("/x"));
  std::string wire = client.read_all();
  EXPECT_THAT(wire, ::testing::StartsWith("HTTP/1.1 500 "));
  EXPECT_THAT(wire, HasSubstr("\r\nContent-Length: 0\r\n"));
  EXPECT_THAT(wire, ::testing::EndsWith("\r\n\r\n"));
}

TEST(HttpListenerTest, BusyPortFailsToBind) {
  auto first = start([](const Request&) -> std::optional<Reply> { return std::nullopt; });
  ASSERT_TRUE(first);
  auto second = Server::start("127.0.0.1:" + std::to_string(first->port()), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Address already in use");
  auto bad = Server::start("127.0.0.1:70000", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "invalid port in address: 127.0.0.1:70000");
}

TEST(HttpListenerTest, PeerThatClosedCountsAsSuccess) {
  Recorder recorder;
  std::promise<void> closed;
  auto closed_future = closed.get_future().share();
  auto server = start([&](const Request&) -> std::optional<Reply> {
    closed_future.wait();
    return recorder.reply(Response::from_bytes(std::string(8 << 20, 'x')));
  });
  ASSERT_TRUE(server);
  Client client(server->port());
  client.send(get("/x"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  client.close();
  closed.set_value();
  auto sent = recorder.sent.get_future().get();
  EXPECT_TRUE(sent) << sent.error().text;
}

TEST(HttpListenerTest, PeerThatStopsReadingFailsTheWriteAfterTheAnswerDeadline) {
  Recorder recorder;
  auto server = start(
      [&](const Request&) -> std::optional<Reply> {
        return recorder.reply(Response::from_bytes(std::string(16 << 20, 'x')));
      },
      {.answer_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(server);
  Client client(server->port(), 4096);
  client.send(get("/big"));
  auto sent = recorder.sent.get_future().get();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "the peer did not take the answer within 300 ms");
}

TEST(HttpListenerTest, EmptyTargetReachesTheHandlerAndBadRequestsAreRefused) {
  Request seen;
  auto server = start([&](const Request& r) -> std::optional<Reply> {
    seen = r;
    return Reply{Response::from_text("target [" + r.target + "]"), {}};
  });
  ASSERT_TRUE(server);
  Client empty(server->port());
  empty.send("GET  HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(empty.read_all(), ::testing::EndsWith("\r\n\r\ntarget []"));

  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"no target", "GET HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"not HTTP/1", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"large body", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"header over 8 KiB", "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderSize, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server->port());
    client.send(c.request);
    std::string wire = client.read_all();
    EXPECT_THAT(wire, ::testing::StartsWith(c.status_line));
    EXPECT_THAT(wire, HasSubstr("\r\nConnection: close\r\n"));
  }
}

TEST(HttpListenerTest, HalfClosedAndPipelinedRequestsAreAnswered) {
  auto server = start([](const Request& r) -> std::optional<Reply> {
    return Reply{Response::from_bytes("for " + r.target), {}};
  });
  ASSERT_TRUE(server);
  Client client(server->port());
  client.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n");
  client.shutdown_write();
  std::string wire = client.read_all();
  size_t one = wire.find("\r\n\r\nfor /one"), two = wire.find("\r\n\r\nfor /two");
  ASSERT_NE(one, std::string::npos) << wire;
  ASSERT_NE(two, std::string::npos) << wire;
  EXPECT_LT(one, two);
  EXPECT_THAT(wire, ::testing::EndsWith("for /two"));
}

// An answer that ends the connection while the peer has sent more (pipelined requests it
// will not get answers to) closes it in order: what was sent after is taken and dropped, so
// the close does not reset the connection, which could lose the answer.
TEST(HttpListenerTest, AClosingAnswerIsNotResetAwayByUnreadRequests) {
  auto server = start([](const Request& r) -> std::optional<Reply> {
    return Reply{Response::from_bytes("for " + r.target), {}};
  });
  ASSERT_TRUE(server);
  for (const char* first :
       {"GET /one HTTP/1.0\r\n\r\n", "GET /one HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    SCOPED_TRACE(first);
    Client client(server->port());
    client.send(first + std::string("GET /two HTTP/1.1\r\nX: ") + std::string(100000, 'x') +
                "\r\n\r\n");
    EXPECT_THAT(client.read_until("for /one"), ::testing::EndsWith("\r\n\r\nfor /one"));
    EXPECT_EQ(client.next_read(), 0) << "the connection was reset";
  }
}

// One event-loop thread, so that a peer holding it up would hold up everyone.
Options one_thread() {
  return {.answer_timeout = std::chrono::minutes(5),
          .idle_timeout = std::chrono::minutes(5),
          .header_timeout = std::chrono::minutes(5),
          .threads = 1};
}

TEST(HttpListenerTest, SlowPeersDoNotDelayOtherClients) {
  auto server = start(
      [](const Request& r) -> std::optional<Reply> {
        return Reply{
            Response::from_bytes(r.target == "/big" ? std::string(16 << 20, 'x') : "small"), {}};
      },
      one_thread());
  ASSERT_TRUE(server);
  // A peer that never reads its 16 MiB answer, and one that sends its header a byte at a time.
  Client never_reads(server->port(), 4096);
  never_reads.send(get("/big"));
  Client drips(server->port());
  const std::string dripped = "GET /small HTTP/1.1\r\nConnection: close\r\n\r\n";
  for (size_t i = 0; i < 3; ++i) {
    drips.send(dripped.substr(i, 1));
    Client other(server->port());
    other.send(get("/small"));
    EXPECT_THAT(other.read_all(), ::testing::EndsWith("\r\n\r\nsmall"));
  }
  // Both slow peers were still connected meanwhile: the dripper's request is answered once
  // its header is complete, and the never-reader gets its whole answer when it reads.
  drips.send(dripped.substr(3));
  EXPECT_THAT(drips.read_all(), ::testing::EndsWith("\r\n\r\nsmall"));
  std::string big = never_reads.read_all();
  size_t head = big.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(big.size() - head - 4, size_t(16) << 20);
}

// Resident memory of this process in bytes.
size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

TEST(HttpListenerTest, HugeBodiesAndHeaderFloodsLeaveMemoryBounded) {
  auto server = start([](const Request&) -> std::optional<Reply> {
    return Reply{Response::from_bytes("ok"), {}};
  });
  ASSERT_TRUE(server);
  size_t before = resident_bytes();
  {
    // 64 MiB announced and sent: refused at once, and nothing of it is kept.
    Client client(server->port());
    client.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(64 << 20) +
                "\r\n\r\n");
    std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 64 && client.try_send(chunk); ++i) {
    }
    EXPECT_THAT(client.read_until("\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
  }
  {
    // 100,000 header fields: refused once 8 KiB have arrived.
    Client client(server->port());
    std::string fields = "GET /x HTTP/1.1\r\n";
    for (int i = 0; i < 100000; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    client.try_send(fields);
    EXPECT_THAT(client.read_until("\r\n\r\n"),
                ::testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  }
  // The header text above (about 1.4 MB) is this test's own; the server holds at most a few
  // buffers of 8 KiB.
  EXPECT_LT(resident_bytes(), before + (8u << 20));
}

// However the kernel spreads connections over the threads, all max_connections are served;
// one more gets a clear 503, and the place it wanted is free again once one closes.
TEST(HttpListenerTest, ConnectionsUpToTheLimitAreServedOverAllThreads) {
  Options options = {.max_connections = 256, .threads = 4};
  auto server = start(
      [](const Request& r) -> std::optional<Reply> {
        return Reply{Response::from_bytes("for " + r.target), {}};
      },
      options);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 256; ++i)
      clients[i]->send("GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 256; ++i) {
      SCOPED_TRACE(i);
      const std::string body = "\r\n\r\nfor /" + std::to_string(i);
      EXPECT_THAT(clients[i]->read_until(body), ::testing::EndsWith(body));
    }
  }

  Client over(server->port());
  std::string refused = over.read_all();
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(refused, ::testing::EndsWith("\r\n\r\nService Unavailable"));

  clients.pop_back();
  EXPECT_TRUE(testing_support::eventually([&] {
    Client next(server->port());
    next.send(get("/again"));
    return next.read_all().ends_with("\r\n\r\nfor /again");
  }));
}

// A body made piece by piece arrives whole; one whose stream fails ends the connection before
// the body is complete, and the write's outcome says why.
TEST(HttpListenerTest, StreamedBodiesAreWrittenAsThePeerTakesThem) {
  class Counting final : public BodyStream {
   public:
    Counting(uint64_t size, uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
    uint64_t size() const override { return size_; }
    Result<std::string_view, Error> next() override {
      if (made_ >= fail_at_) return err(Error{"damaged at " + std::to_string(made_)});
      size_t n = size_t(std::min<uint64_t>(size_ - made_, 1000));
      piece_.assign(n, char('a' + (made_ / 1000) % 26));
      made_ += n;
      return std::string_view(piece_);
    }

   private:
    uint64_t size_, fail_at_, made_ = 0;
    std::string piece_;
  };
  std::string expected;
  for (size_t i = 0; i < 3'000'000; i += 1000) expected.append(1000, char('a' + (i / 1000) % 26));

  struct Case {
    const char* target;
    uint64_t fail_at;
  } cases[] = {{"/whole", UINT64_MAX}, {"/damaged", 2'000'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Recorder recorder;
    auto server = start([&](const Request& r) -> std::optional<Reply> {
      Response response;
      response.stream = std::make_unique<Counting>(expected.size(), c.fail_at);
      if (r.method == "HEAD") return Reply{std::move(response), {}};
      return recorder.reply(std::move(response));
    });
    ASSERT_TRUE(server);
    Client head(server->port());
    head.send(get(c.target, "HEAD"));
    EXPECT_THAT(head.read_all(), HasSubstr("\r\nContent-Length: 3000000\r\n"));

    Client client(server->port(), 4096);  // takes the body in small bites
    client.send(get(c.target));
    std::string wire = client.read_all();
    size_t body = wire.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_THAT(wire.substr(0, body), HasSubstr("\r\nContent-Length: 3000000"));
    auto sent = recorder.sent.get_future().get();
    if (c.fail_at == UINT64_MAX) {
      EXPECT_TRUE(wire.substr(body + 4) == expected);
      EXPECT_TRUE(sent) << sent.error().text;
    } else {
      EXPECT_EQ(wire.size() - body - 4, c.fail_at);
      EXPECT_TRUE(expected.starts_with(wire.substr(body + 4)));
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().text, "damaged at 2000000");
    }
  }
}

TEST(HttpListenerTest, RequestsForAnotherHostAreRefused) {
  Options options;
  options.host_names = {"localhost"};
  auto server = start(
      [](const Request&) -> std::optional<Reply> {
        return Reply{Response::from_bytes("ok"), {}};
      },
      options);
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string hosts;
    std::string status_line;
  } cases[] = {
      {"Host: localhost:" + port + "\r\n", "HTTP/1.1 200 OK\r\n"},
      {"Host: attacker.example:" + port + "\r\n", "HTTP/1.1 421 Misdirected Request\r\n"},
      {"", "HTTP/1.1 400 Bad Request\r\n"},
      {"Host: localhost:" + port + "\r\nHost: localhost:" + port + "\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    Client client(server->port());
    client.send("GET /x HTTP/1.1\r\n" + c.hosts + "\r\n");
    EXPECT_THAT(client.read_until("\r\n\r\n"), ::testing::StartsWith(c.status_line));
  }
}

// Whether every thread of this process but the calling one sleeps (waits in the kernel).
bool other_threads_sleep() {
  const std::string self = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has ended
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'S')
      return false;
  }
  return true;
}

// A thread that has answered looks for the next request for a moment before it sleeps; it
// must go to sleep once that moment has passed, while the connection stays open. (A thread
// that goes on looking never sleeps: it stays runnable.)
TEST(HttpListenerTest, ServerAtRestAfterAnswersSleeps) {
  Options options = one_thread();
  options.poll_after_answer = std::chrono::milliseconds(5);
  auto server = start(
      [](const Request&) -> std::optional<Reply> {
        return Reply{Response::from_bytes("ok"), {}};
      },
      options);
  ASSERT_TRUE(server);
  Client kept(server->port());
  for (int i = 0; i < 20; ++i) {
    kept.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(kept.read_until("\r\n\r\nok"), ::testing::EndsWith("\r\n\r\nok"));
  }
  EXPECT_TRUE(testing_support::eventually(other_threads_sleep))
      << "the server's thread is still running with the connection at rest";
}

// At sparse traffic (requests further apart than the poll window) the thread sleeps as soon
// as it has answered, instead of looking for a next request that will not come.
TEST(HttpListenerTest, SparseRequestsLeaveTheThreadAsleepAfterTheirAnswers) {
  Options options = one_thread();
  options.poll_after_answer = std::chrono::milliseconds(500);
  auto server = start(
      [](const Request&) -> std::optional<Reply> {
        return Reply{Response::from_bytes("ok"), {}};
      },
      options);
  ASSERT_TRUE(server);
  Client kept(server->port());
  for (int i = 0; i < 2; ++i) {
    // The traffic: a request 600 ms after the last answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kept.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_THAT(kept.read_until("\r\n\r\nok"), ::testing::EndsWith("\r\n\r\nok"));
    // A thread that polled would stay running for the 500 ms window.
    EXPECT_TRUE(testing_support::eventually(other_threads_sleep, std::chrono::milliseconds(400)))
        << "the server's thread looks for more work after answer " << i;
  }
}

TEST(HttpListenerTest, StopEndsAccepting) {
  auto server = start([](const Request&) -> std::optional<Reply> {
    return Reply{Response::from_bytes("x"), {}};
  });
  ASSERT_TRUE(server);
  auto waiter = std::async(std::launch::async, [&] { server->wait(); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  server->stop();
  waiter.get();
  EXPECT_FALSE(Client(server->port()).connected());
}

}  // namespace
}  // namespace support::http_listener
