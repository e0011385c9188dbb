/*
 * Tests the loopback server end to end over raw sockets. A fixture mounts two archives into a
 * shared handler and starts a server with a 300 ms answer deadline. Requests then check routing by
 * app and path, the fallback to index.html, the exact error texts, methods, host checks, lock
 * behaviour, stalled and slow peers, and damaged entries. Helpers keep a port busy, measure
 * resident memory and read answers piece by piece. A separate test covers the choice between the
 * preferred port and a system-chosen one.
 */
#include "plugin/app_cache/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log.h"
#include "testing/eventually.h"
#include "testing/raw_http.h"
#include "testing/zip_writer.h"

namespace window_manager_plugin::app_cache::http_server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::make_zip;
using testing_support::raw_get;
using testing_support::RawResponse;

// This must equal the server's own log target, so that Capture finds its messages.
constexpr const char* kTarget = "window_manager_plugin::app_cache::http_server";

// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
struct BusyPort {
  // The constructor binds to port 0 so the system picks the port, and throws when it cannot
  // listen.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  BusyPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port = ntohs(addr.sin_port);
  }
  // Closing frees the port, which the free-port case of the port test relies on.
  ~BusyPort() { close(fd); }
};

// Resident memory of this process in bytes.
size_t resident_bytes() {
  // The second field of statm is the resident page count, which is multiplied by the page size. If
  // the file cannot be opened or parsed, the result is 0.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// A client socket to 127.0.0.1:port that takes answers in small bites; -1 on failure.
int connect_with_small_buffer(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // A 4096-byte receive buffer makes the server's writes back up quickly, leaving most of an
  // answer unsent. The 10-second receive timeout keeps a later read from blocking the test
  // forever.
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& text) {
  // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. The whole request
  // must go out in one send.
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
}

// Appends what has arrived on `fd` (waiting for something); false when nothing more comes.
bool read_some(int fd, std::string& out) {
  char buffer[65536];
  // recv blocks until data arrives or the receive timeout passes. A closed peer (0) and an error
  // or timeout (-1) both end reading.
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  out.append(buffer, size_t(n));
  return true;
}

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test a fresh directory.
    std::string tmpl = (fs::temp_directory_path() / "server-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // "site" covers several cases: stored and compressed entries, a directory entry, mixed case,
    // dotted names, a blank and an escaped name, and bad.js. bad.js records a checksum its data
    // does not have, so reading it fails.
    mount("site", make_zip({{.name = "index.html", .data = "<p>home</p>"},
                            {.name = "app.js", .data = "let a = 1;", .method = 8},
                            {.name = "sub/", .data = ""},
                            {.name = "sub/deep/page.json", .data = "{}", .method = 93},
                            {.name = "Style.CSS", .data = "p{}"},
                            {.name = "v1.2/LICENSE", .data = "MIT"},
                            {.name = "name.", .data = "dot"},
                            {.name = "a b.txt", .data = "blank"},
                            {.name = "a%20b.txt", .data = "escaped"},
                            {.name = "fonts/icons.woff2", .data = "wOF2", .method = 8},
                            {.name = "bad.js", .data = "damaged", .method = 8, .crc32 = 1}}));
    // "bare" has no index.html, so every fallback in it fails.
    mount("bare", make_zip({{.name = "only.txt", .data = "x"}}));
    // The short answer deadline lets the stalled-peer test see its failure within a few hundred
    // milliseconds.
    auto server = HttpServer::create(handler_, std::nullopt,
                                     {.answer_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server) << server.error().text();
    port_ = server->port();
    // The server lives in the fixture, so it keeps serving until the fixture is destroyed, and its
    // end stops the server.
    server_.emplace(std::move(*server));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void mount(const std::string& app, const std::string& bytes) {
    fs::path path = dir_ / (app + ".zip");
    testing_support::write_file(path, bytes);
    // Mounting takes the store's exclusive lock. A lock that cannot be taken, or a failed mount,
    // fails the test.
    auto guard = handler_->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->mount_cache({app, "1", path}));
  }
  RawResponse get(const std::string& target, const std::string& method = "GET") {
    return raw_get(port_, target, method);
  }
  // How requests name the server in their "Host".
  std::string host() const { return "localhost:" + std::to_string(port_); }

  fs::path dir_;
  // One store is shared by the fixture, its mounts and every server the tests start.
  protocol_handler::SharedHandler handler_ =
      std::make_shared<support::sync::SharedMutex<protocol_handler::ProtocolHandler>>();
  uint16_t port_ = 0;
  std::optional<HttpServer> server_;  // serves for the length of the test
};

// Plain-text answers carry neither the file header block nor any header that lets another origin
// read them.
void expect_text_answer(const RawResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
}

TEST_F(LocalServerTest, ServesFilesByAppAndPath) {
  // Each row gives a target with its expected body and Content-Type. An inner double slash, a
  // differently cased name, a missing file and the damaged bad.js all fall back to "<p>home</p>".
  // The directory entry "sub/" serves its empty data.
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  } cases[] = {
      {"/site/app.js", "let a = 1;", "application/javascript; charset=utf-8"},
      {"/site", "<p>home</p>", "text/html; charset=utf-8"},
      {"/site/", "<p>home</p>", "text/html; charset=utf-8"},
      {"/site///", "<p>home</p>", "text/html; charset=utf-8"},
      {"//site///sub/deep/page.json", "{}", "application/json; charset=utf-8"},
      {"/site/sub//deep/page.json", "<p>home</p>", "text/html; charset=utf-8"},  // inner "/" kept
      // The query string and the fragment are no part of the file name.
      {"/site/app.js?v=2", "let a = 1;", "application/javascript; charset=utf-8"},
      {"/site/fonts/icons.woff2?v=7.4.47", "wOF2", "font/woff2"},
      {"/site/fonts/icons.woff2#iefix", "wOF2", "font/woff2"},
      {"/site/fonts/icons.woff2?#iefix", "wOF2", "font/woff2"},
      {"/site?lang=en", "<p>home</p>", "text/html; charset=utf-8"},
      {"/site/missing.js?v=2", "<p>home</p>", "text/html; charset=utf-8"},
      {"/site/Style.CSS", "p{}", "text/css; charset=utf-8"},
      {"/site/style.css", "<p>home</p>", "text/html; charset=utf-8"},  // names match case
      {"/site/v1.2/LICENSE", "MIT", "application/octet-stream"},
      {"/site/name.", "dot", "application/octet-stream"},
      {"/site/sub/", "", "application/octet-stream"},
      {"/site/a%20b.txt", "escaped", "text/plain; charset=utf-8"},  // no percent-decoding
      {"/site/bad.js", "<p>home</p>", "text/html; charset=utf-8"},  // damaged entry: fallback
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    // Every file answer, fallback or not, carries the same fixed cache and nosniff headers from
    // file_headers.
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=0, must-revalidate");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.header("Date"));
  }
}

TEST_F(LocalServerTest, AnswersMissingAppsAndFilesWithExactTexts) {
  // Once leading slashes and the query are removed, no app name is left, so these get 400.
  expect_text_answer(get("/"), 400, "Missing app name in URL path");
  expect_text_answer(get("////"), 400, "Missing app name in URL path");
  expect_text_answer(get("/?app=site"), 400, "Missing app name in URL path");
  // A request line with two spaces sends an empty target, which also leaves no app name.
  expect_text_answer(
      testing_support::parse_response(testing_support::raw_exchange(
          port_, "GET  HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n")),
      400, "Missing app name in URL path");  // an empty target
  expect_text_answer(get("/nope/index.html"), 404, "App not found: nope");
  expect_text_answer(get("/Site/app.js"), 404, "App not found: Site");
  // An absolute-form target is not parsed as a URL, so its first segment "http:" is taken as the
  // app name.
  expect_text_answer(get("http://127.0.0.1/site/app.js"), 404, "App not found: http:");
  // The fallback's own error text, from the protocol handler, follows the server's "File not
  // found: " prefix.
  const std::string no_index = "File not found: Protocol handler error: File not found: index.html";
  expect_text_answer(get("/bare/missing.js"), 404, no_index);
  expect_text_answer(get("/bare/index.html"), 404, no_index);
  expect_text_answer(get("/bare"), 404, no_index);
  // A file that exists in "bare" is still served, even though "bare" has no index.html.
  RawResponse only = get("/bare/only.txt");
  EXPECT_EQ(only.status, 200);
  EXPECT_EQ(only.body, "x");
}

TEST_F(LocalServerTest, HeadAndOtherMethodsAnswerLikeGet) {
  RawResponse head = get("/site/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD gets the length of the body GET would send: 10 bytes for "let a = 1;".
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.header("Content-Type"), "application/javascript; charset=utf-8");
  // "App not found: nope" is 15 bytes of prefix plus 4 of name, which makes 19.
  EXPECT_EQ(get("/nope", "HEAD").header("Content-Length"), "19");

  // The method is never checked, so a POST with a body and an OPTIONS request both get the file.
  auto post = testing_support::parse_response(
      testing_support::raw_exchange(port_, "POST /site/app.js HTTP/1.1\r\nHost: " + host() +
                                               "\r\nContent-Length: "
                                               "3\r\nConnection: close\r\n\r\nabc"));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "let a = 1;");
  EXPECT_EQ(get("/site/app.js", "OPTIONS").body, "let a = 1;");
}

TEST_F(LocalServerTest, AppRequestsWaitForTheStoreButMissingAppNamesDoNot) {
  std::future<RawResponse> waiting;
  {
    // Holding the exclusive lock blocks app requests, because each one needs the shared lock.
    auto held = handler_->lock();
    ASSERT_TRUE(held);
    // The missing-app check comes before the lock, so this is answered at once.
    expect_text_answer(get("/"), 400, "Missing app name in URL path");
    waiting = std::async(std::launch::async, [this] { return get("/site/app.js"); });
    // The app request must still be waiting after 300 ms. It completes only once held goes out of
    // scope.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  EXPECT_EQ(waiting.get().body, "let a = 1;");
}

TEST_F(LocalServerTest, UnusableStoreDropsAppRequestsWith500) {
  support::log::Capture log;
  // The test relies on a guard ended by a thrown exception leaving the store's lock unusable, so
  // every later read() fails.
  try {
    auto guard = handler_->lock();
    throw std::runtime_error("failure while mounting");
  } catch (const std::runtime_error&) {
  }
  RawResponse r = get("/site/app.js");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // Even an unknown app gets 500, since checking the app needs the store.
  EXPECT_EQ(get("/nope").status, 500);
  expect_text_answer(get("/"), 400, "Missing app name in URL path");
  // A request dropped this way is not logged under the server's target.
  EXPECT_THAT(log.messages(kTarget), IsEmpty());
}

TEST_F(LocalServerTest, PeerThatStopsReadingHoldsNothingAndIsLogged) {
  // A 32 MiB body is far more than the socket buffers can hold while the client never reads, so
  // the send stalls.
  std::string big(32 << 20, 'x');
  mount("big", make_zip({{.name = "index.html", .data = big}}));
  support::log::Capture log;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET /big HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  // The stalled answer holds no lock: the next app request is served while it waits, and
  // once the answer deadline has passed the failure is in the log.
  EXPECT_EQ(get("/site/app.js").body, "let a = 1;");
  // Polls up to 500 times at 10 ms intervals, so it waits up to about 5 seconds for the failure to
  // be logged.
  for (int i = 0; i < 500 && log.messages(kTarget).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(
      log.messages(kTarget),
      ElementsAre("Error handling request: the peer did not take the answer within 300 ms"));
  close(fd);
}

// Only requests that name the server by a loopback name and its port are answered: a page of
// another site that reaches the port under a name of its own (DNS rebinding) gets nothing.
// No answer lets another origin read it.
TEST_F(LocalServerTest, AnswersOnlyItsOwnHostAndNoOtherOrigin) {
  const std::string port = std::to_string(port_);
  // Each row gives extra header fields and the expected status. A foreign host name, or a Host
  // without the port, gets 421. No Host, or two Host fields, gets 400. An Origin field alone
  // changes nothing.
  struct Case {
    std::string fields;
    int status;
  } cases[] = {
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\nOrigin: https://attacker.example\r\n", 200},
      {"Host: attacker.example:" + port + "\r\n", 421},
      {"Host: localhost\r\n", 421},
      {"", 400},
      {"Host: localhost:" + port + "\r\nHost: attacker.example\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    RawResponse r = testing_support::parse_response(testing_support::raw_exchange(
        port_, "GET /site/app.js HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n"));
    EXPECT_EQ(r.status, c.status);
    // The file's body appears only in the 200 answers.
    EXPECT_EQ(r.body == "let a = 1;", c.status == 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
  }
}

// Requests read the store together: one is answered while another reader holds it.
TEST_F(LocalServerTest, RequestsReadTheStoreInParallel) {
  // Another holder of the shared lock does not block the request's own shared read.
  auto reading = handler_->read();
  ASSERT_TRUE(reading);
  EXPECT_EQ(get("/site/app.js").body, "let a = 1;");
}

// Peers that take a large entry slowly hold one piece each, not the entry: the process stays
// small and other requests are answered while they are connected.
TEST_F(LocalServerTest, SlowReadersOfALargeEntryHoldLittleAndHoldNobodyUp) {
  std::string large;
  // Appends numbered lines until the text reaches 8 MiB (8u << 20 bytes). It goes into the archive
  // as a compressed entry.
  for (int i = 0; large.size() < (8u << 20); ++i)
    large += "export const value" + std::to_string(i) + " = " + std::to_string(i * 7) + ";\n";
  mount("large", make_zip({{.name = "index.html", .data = "<p>large</p>"},
                           {.name = "bundle.js", .data = large, .method = 8}}));
  // A server that waits for slow peers as long as the application's does.
  auto patient = HttpServer::create(handler_, std::nullopt);
  ASSERT_TRUE(patient) << patient.error().text();
  // Memory is measured before the 60 connections, to bound what they add.
  const size_t before = resident_bytes();
  struct Slow {
    int fd;
    std::string got;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 60; ++i) {
    int fd = connect_with_small_buffer(patient->port());
    ASSERT_GE(fd, 0);
    slow.push_back({fd, {}});
    send_all(fd, "GET /large/bundle.js HTTP/1.1\r\nHost: localhost:" +
                     std::to_string(patient->port()) + "\r\n\r\n");
    // Waits for the first bytes, so each answer has really begun before the next peer connects.
    read_some(slow.back().fd, slow.back().got);  // the answer has begun
  }
  // All 60 are connected, their answers begun and not taken.
  RawResponse small = raw_get(patient->port(), "/site/app.js");
  EXPECT_EQ(small.body, "let a = 1;");
  // The 60 peers must add under 64 MiB in all, whereas holding the 8 MiB entry whole for each peer
  // would need about 480 MiB.
  EXPECT_LT(resident_bytes(), before + (64u << 20));

  // A slow reader still gets the whole entry when it reads on.
  for (int i = 0; i < 2; ++i) {
    Slow& s = slow[size_t(i)];
    // Keeps reading until the end of the headers has been seen and the body after it is at least
    // the entry's size.
    while (s.got.find("\r\n\r\n") == std::string::npos ||
           s.got.size() - s.got.find("\r\n\r\n") - 4 < large.size()) {
      ASSERT_TRUE(read_some(s.fd, s.got)) << s.got.size();
    }
    // The body is everything after the blank line that ends the headers, and it must equal the
    // entry byte for byte.
    EXPECT_TRUE(s.got.substr(s.got.find("\r\n\r\n") + 4) == large);
  }
  // Closing the remaining peers lets the patient server end their stalled answers.
  for (const Slow& s : slow) close(s.fd);
}

// A large entry found damaged while it is sent ends its connection before the body is whole,
// and the log says why; a damaged small entry is still replaced by the app's "index.html".
TEST_F(LocalServerTest, DamagedLargeEntryEndsTheConnectionAndIsLogged) {
  std::string large(4u << 20, 'x');
  // Both compressed entries record a checksum their data does not have. Only the large one is
  // streamed, so its damage shows up during the send.
  mount("damaged", make_zip({{.name = "index.html", .data = "<p>index</p>"},
                             {.name = "big.bin", .data = large, .method = 8, .crc32 = 5},
                             {.name = "small.js", .data = "s", .method = 8, .crc32 = 5}}));
  support::log::Capture log;
  RawResponse big = get("/damaged/big.bin");
  EXPECT_EQ(big.status, 200);
  // The headers go out first with the full size, so the damage can only show as a short body.
  EXPECT_EQ(big.header("Content-Length"), std::to_string(large.size()));
  EXPECT_LT(big.body.size(), large.size());
  // Polls until the failed send has been logged by serve_request's callback.
  EXPECT_TRUE(testing_support::eventually([&] { return !log.messages(kTarget).empty(); }));
  EXPECT_THAT(log.messages(kTarget),
              ElementsAre("Error handling request: CRC-32 mismatch in entry \"big.bin\""));
  EXPECT_EQ(get("/damaged/small.js").body, "<p>index</p>");
}

TEST(LocalServerPortTest, PreferredPortIsUsedWhenFreeAndReplacedWhenBusy) {
  auto handler = std::make_shared<support::sync::SharedMutex<protocol_handler::ProtocolHandler>>();
  {
    support::log::Capture log;
    // While busy lives, its port cannot be bound, which forces the fallback to a system-chosen
    // port.
    BusyPort busy;
    auto server = HttpServer::create(handler, busy.port);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_NE(server->port(), busy.port);
    // Exactly two messages are logged, in order: the busy warning, then the listening line.
    EXPECT_THAT(
        log.messages(kTarget),
        ElementsAre("Port " + std::to_string(busy.port) + " is busy, finding new port",
                    "HTTP server listening on http://127.0.0.1:" + std::to_string(server->port())));
    expect_text_answer(raw_get(server->port(), "/x"), 404, "App not found: x");
  }
  {
    uint16_t free_port = BusyPort().port;  // closed again: free now
    support::log::Capture log;
    auto server = HttpServer::create(handler, free_port);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_EQ(server->port(), free_port);
    EXPECT_THAT(
        log.messages(kTarget),
        ElementsAre("Using preferred port " + std::to_string(free_port),
                    "HTTP server listening on http://127.0.0.1:" + std::to_string(free_port)));
    expect_text_answer(raw_get(free_port, "/x"), 404, "App not found: x");
  }
  // Both no port and port 0 go straight to the system's choice, so only the listening line is
  // logged.
  for (std::optional<uint16_t> none : {std::optional<uint16_t>(), std::optional<uint16_t>(0)}) {
    support::log::Capture log;
    auto server = HttpServer::create(handler, none);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_NE(server->port(), 0);
    EXPECT_THAT(log.messages(kTarget), ElementsAre("HTTP server listening on http://127.0.0.1:" +
                                                   std::to_string(server->port())));
  }
}

}  // namespace
}  // namespace window_manager_plugin::app_cache::http_server
