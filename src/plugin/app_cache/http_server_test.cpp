#include "plugin/app_cache/http_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/log.h"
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

constexpr const char* kTarget = "window_manager_plugin::app_cache::http_server";

// A listening socket on 127.0.0.1 that keeps its port busy while it lives.
struct BusyPort {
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
  ~BusyPort() { close(fd); }
};

class LocalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "server-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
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
    mount("bare", make_zip({{.name = "only.txt", .data = "x"}}));
    auto server = HttpServer::create(handler_, std::nullopt,
                                     {.answer_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server) << server.error().text();
    port_ = server->port();
    server_.emplace(std::move(*server));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void mount(const std::string& app, const std::string& bytes) {
    fs::path path = dir_ / (app + ".zip");
    testing_support::write_file(path, bytes);
    auto guard = handler_->lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE((*guard)->mount_cache({app, "1", path}));
  }
  RawResponse get(const std::string& target, const std::string& method = "GET") {
    return raw_get(port_, target, method);
  }

  fs::path dir_;
  protocol_handler::SharedHandler handler_ =
      std::make_shared<support::sync::Mutex<protocol_handler::ProtocolHandler>>();
  uint16_t port_ = 0;
  std::optional<HttpServer> server_;  // serves for the length of the test
};

void expect_text_answer(const RawResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), std::nullopt);
  EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
}

TEST_F(LocalServerTest, ServesFilesByAppAndPath) {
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
    EXPECT_EQ(r.header("Cache-Control"), "public, max-age=0, must-revalidate");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.header("Date"));
  }
}

TEST_F(LocalServerTest, AnswersMissingAppsAndFilesWithExactTexts) {
  expect_text_answer(get("/"), 400, "Missing app name in URL path");
  expect_text_answer(get("////"), 400, "Missing app name in URL path");
  expect_text_answer(get("/?app=site"), 400, "Missing app name in URL path");
  expect_text_answer(testing_support::parse_response(testing_support::raw_exchange(
                         port_, "GET  HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
                     400, "Missing app name in URL path");  // an empty target
  expect_text_answer(get("/nope/index.html"), 404, "App not found: nope");
  expect_text_answer(get("/Site/app.js"), 404, "App not found: Site");
  expect_text_answer(get("http://127.0.0.1/site/app.js"), 404, "App not found: http:");
  const std::string no_index = "File not found: Protocol handler error: File not found: index.html";
  expect_text_answer(get("/bare/missing.js"), 404, no_index);
  expect_text_answer(get("/bare/index.html"), 404, no_index);
  expect_text_answer(get("/bare"), 404, no_index);
  RawResponse only = get("/bare/only.txt");
  EXPECT_EQ(only.status, 200);
  EXPECT_EQ(only.body, "x");
}

TEST_F(LocalServerTest, HeadAndOtherMethodsAnswerLikeGet) {
  RawResponse head = get("/site/app.js", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.header("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(get("/nope", "HEAD").header("Content-Length"), "19");

  auto post = testing_support::parse_response(
      testing_support::raw_exchange(port_,
                                    "POST /site/app.js HTTP/1.1\r\nHost: x\r\nContent-Length: "
                                    "3\r\nConnection: close\r\n\r\nabc"));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "let a = 1;");
  EXPECT_EQ(get("/site/app.js", "OPTIONS").body, "let a = 1;");
}

TEST_F(LocalServerTest, AppRequestsWaitForTheStoreButMissingAppNamesDoNot) {
  std::future<RawResponse> waiting;
  {
    auto held = handler_->lock();
    ASSERT_TRUE(held);
    expect_text_answer(get("/"), 400, "Missing app name in URL path");
    waiting = std::async(std::launch::async, [this] { return get("/site/app.js"); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  EXPECT_EQ(waiting.get().body, "let a = 1;");
}

TEST_F(LocalServerTest, UnusableStoreDropsAppRequestsWith500) {
  support::log::Capture log;
  try {
    auto guard = handler_->lock();
    throw std::runtime_error("failure while mounting");
  } catch (const std::runtime_error&) {
  }
  RawResponse r = get("/site/app.js");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(get("/nope").status, 500);
  expect_text_answer(get("/"), 400, "Missing app name in URL path");
  EXPECT_THAT(log.messages(kTarget), IsEmpty());
}

TEST_F(LocalServerTest, PeerThatStopsReadingHoldsNothingAndIsLogged) {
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
  std::string request = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
  // The stalled answer holds no lock: the next app request is served while it waits, and
  // once the answer deadline has passed the failure is in the log.
  EXPECT_EQ(get("/site/app.js").body, "let a = 1;");
  for (int i = 0; i < 500 && log.messages(kTarget).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(
      log.messages(kTarget),
      ElementsAre("Error handling request: the peer did not take the answer within 300 ms"));
  close(fd);
}

TEST(LocalServerPortTest, PreferredPortIsUsedWhenFreeAndReplacedWhenBusy) {
  auto handler = std::make_shared<support::sync::Mutex<protocol_handler::ProtocolHandler>>();
  {
    support::log::Capture log;
    BusyPort busy;
    auto server = HttpServer::create(handler, busy.port);
    ASSERT_TRUE(server) << server.error().text();
    EXPECT_NE(server->port(), busy.port);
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
