/*
 * Runs Client against a local HTTP server from HttpFixture, whose routes are registered in SetUp
 * before it starts. Each route stands for one kind of answer: plain, empty, redirected, refused by
 * status, cut off, stalled, silent, endless or oversized. The tests check that every answer maps
 * to the right Error kind and exact text, and that receivers see only successful bodies in order.
 * They also cover a stop token cancelling in-flight and later requests, and redirect schemes kept
 * to http and https, or to https alone with a test certificate.
 */
#include "support/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"

namespace support::http {
namespace {

using testing_support::HttpFixture;
using namespace std::chrono_literals;

// Short stall bounds so the stall cases end quickly.
Client test_client() {
  // The stall bound is 1 byte per second over 1 second, so /stall and /silent fail soon after
  // going quiet rather than after the 30-second default window.
  auto client =
      Client::create(Options{.connect_timeout = 5s, .low_speed_limit = 1, .low_speed_time = 1s});
  // EXPECT is used instead of ASSERT because gtest's ASSERT macros return from the function and so
  // only work in functions returning void.
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fixture_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    // Status 200 with no body bytes: the write callback is never called, so the status check and
    // start happen only in the begin() call Client::get makes after the transfer.
    s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("error page", "text/html");
    });
    // A 304, and below it a 302 without a Location header, give libcurl nothing to follow, so the
    // final answer stays 3xx and must fail as a Status error.
    s.Get("/not-modified",
          [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
    s.Get("/found-nowhere",
          [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    s.Get("/moved",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("oops", "text/plain");
    });
    // status_text knows no phrase for 418, so the error text shows the code alone.
    s.Get("/teapot", [](const httplib::Request&, httplib::Response& res) { res.status = 418; });
    // Announces 1000 bytes, sends 10 and closes the connection.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 // Returning false after 10 of the announced 1000 bytes ends the
                                 // response early; the body had begun, so the client reports
                                 // Kind::Body.
                                 sink.write("0123456789", 10);
                                 return false;
                               });
    });
    // Sends 1 byte of 1000, then nothing until the fixture stops (one byte keeps libcurl's
    // speed over its few-second window below the bound of 1 byte per second).
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends one byte so the body has begun; later
                                 // calls block until the fixture stops or 10 seconds pass, then
                                 // end the response.
                                 if (offset == 0) return sink.write("0", 1);
                                 fixture_.wait_or_stop(10s);
                                 return false;
                               });
    });
    // Accepts the request and never answers.
    s.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      // The handler blocks before sending any status, so the client's speed bound ends the wait;
      // no body began, so the failure is Kind::Request.
      fixture_.wait_or_stop(10s);
      res.set_content("late", "text/plain");
    });
    // A body without end (chunked): it stops only when the client hangs up.
    s.Get("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            const std::string piece(64 * 1024, 'x');
            // Keeps sending 64 KiB pieces until the fixture is stopping or a write fails because
            // the client hung up. No length is stated, so only the running byte count can trip
            // max_size.
            return !fixture_.stopping() && sink.write(piece.data(), piece.size());
          });
    });
    // One byte of a body without end, then nothing until the fixture stops.
    s.Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("x", 1);
                                         fixture_.wait_or_stop(60s);
                                         return false;
                                       });
    });
    // States a length of 1 TiB.
    s.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // The stated Content-Length alone exceeds every bound used here, so begin() refuses the body
      // from that length before any chunk is delivered.
      res.set_content_provider(std::size_t{1} << 40, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 const std::string piece(64 * 1024, 'x');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    s.Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
      // Echoes the received Accept and User-Agent values joined by '|', showing whether the
      // configured headers replaced libcurl's own.
      res.set_content(req.get_header_value("Accept") + "|" + req.get_header_value("User-Agent"),
                      "text/plain");
    });
    fixture_.start();
  }

  HttpFixture fixture_;
};

TEST_F(HttpClientTest, WholeBodyOrStatusError) {
  struct Case {
    std::string path;
    std::optional<std::string> body;  // success with this body, or:
    std::string error;                // the exact error text after the URL
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {"/ok", "hello", "", std::nullopt},
      {"/empty", "", "", std::nullopt},
      {"/moved", "hello", "", std::nullopt},
      {"/missing", std::nullopt, " failed with status 404 Not Found", 404},
      {"/not-modified", std::nullopt, " failed with status 304 Not Modified", 304},
      {"/found-nowhere", std::nullopt, " failed with status 302 Found", 302},
      {"/broken", std::nullopt, " failed with status 500 Internal Server Error", 500},
      {"/teapot", std::nullopt, " failed with status 418", 418},
  };
  auto client = test_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = fixture_.url(c.path);
    auto r = client.get(url);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // After following /moved, the status reported is the final answer's 200, not the redirect's.
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, *c.body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Status);
    // status() is set only for Kind::Status errors, where it holds the refused code.
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().text(), "request to " + url + c.error);
  }
}

TEST_F(HttpClientTest, StreamedBodyStartsOnlyForSuccess) {
  auto client = test_client();
  std::vector<std::string> events;
  BodyReceiver receiver{.start =
                            [&] {
                              events.push_back("start");
                              return true;
                            },
                        .chunk =
                            [&](std::string_view piece) {
                              events.emplace_back(piece);
                              return true;
                            }};

  auto ok = client.get(fixture_.url("/ok"), receiver);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(events, (std::vector<std::string>{"start", "hello"}));

  events.clear();
  auto empty = client.get(fixture_.url("/empty"), receiver);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // An empty body still gets start, through the begin() call after the transfer, and no chunk.
  EXPECT_EQ(events, std::vector<std::string>{"start"});

  events.clear();
  auto missing = client.get(fixture_.url("/missing"), receiver);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Status);
  EXPECT_TRUE(events.empty()) << "the error page must not reach the receiver";
}

TEST_F(HttpClientTest, ReceiverCanStopTheTransfer) {
  auto client = test_client();
  auto url = fixture_.url("/ok");
  for (bool stop_at_start : {true, false}) {
    SCOPED_TRACE(stop_at_start);
    // With stop_at_start true, start refuses; otherwise start accepts and chunk refuses "hello".
    // Both paths must end in the same Aborted error.
    BodyReceiver receiver{.start = [&] { return !stop_at_start; },
                          .chunk = [](std::string_view) { return false; }};
    auto r = client.get(url, receiver);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Aborted);
    EXPECT_EQ(r.error().text(), "reading the body of " + url + " was stopped by the receiver");
  }
}

TEST_F(HttpClientTest, CutAndStalledBodiesFail) {
  auto client = test_client();
  for (std::string path : {"/cut", "/stall"}) {
    SCOPED_TRACE(path);
    auto url = fixture_.url(path);
    auto r = client.get(url);
    ASSERT_FALSE(r.has_value());
    // Both routes begin the body before failing, so the kind is Body; the text after the prefix is
    // libcurl's reason and is not fixed.
    EXPECT_EQ(r.error().kind(), Error::Kind::Body);
    EXPECT_TRUE(r.error().text().starts_with("reading the body of " + url + " failed: "))
        << r.error();
  }
  // No answer at all is a failed request.
  auto silent = client.get(fixture_.url("/silent"));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().kind(), Error::Kind::Request);
  EXPECT_TRUE(
      silent.error().text().starts_with("request to " + fixture_.url("/silent") + " failed: "))
      << silent.error();
}

// A stop request ends a request at once, waiting for its answer or in the middle of its body,
// whatever the stall bounds allow; after it, no request is made.
TEST_F(HttpClientTest, AStopRequestCancelsRequestsAtOnce) {
  struct Case {
    std::string path;
    bool wait_for_body;  // stop once the body began, else once the server has the request
  };
  for (const auto& c : {Case{"/silent", false}, Case{"/trickle", true}}) {
    SCOPED_TRACE(c.path);
    std::stop_source stop;
    // The 60-second low-speed window outlasts the test's wait, so only the stop request can end
    // the /silent or /trickle request. An end by the stall bound would show as a kind other than
    // Cancelled.
    auto client = Client::create(Options{.low_speed_time = 60s, .stop = stop.get_token()});
    ASSERT_TRUE(client.has_value());
    const auto url = fixture_.url(c.path);
    // The request count before this case, used to see when the server has received the new
    // request.
    const int asked = fixture_.requests();
    std::atomic<bool> body_began = false;
    // The promise carries the result out of the worker thread; get() on its future blocks until
    // the request returns.
    std::promise<Result<int, Error>> outcome;
    std::thread request([&] {
      BodyReceiver receiver{.start = [] { return true; },
                            .chunk =
                                [&](std::string_view) {
                                  body_began = true;
                                  return true;
                                }};
      outcome.set_value(client->get(url, receiver));
    });
    EXPECT_TRUE(testing_support::eventually(
        [&] { return c.wait_for_body ? body_began.load() : fixture_.requests() > asked; }));
    // request_stop runs the client's stop_callback on this thread, which sets its flag and wakes
    // curl_multi_poll, so the worker need not wait out the one-second poll timeout.
    stop.request_stop();
    auto result = outcome.get_future().get();
    request.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Error::Kind::Cancelled);
    EXPECT_EQ(result.error().text(), "request to " + url + " was cancelled");

    const int before = fixture_.requests();
    // The token stays stopped, so perform() returns before making a multi handle; the request
    // fails as cancelled and the server counts nothing.
    auto later = client->get(fixture_.url("/ok"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().text(), "request to " + fixture_.url("/ok") + " was cancelled");
    EXPECT_EQ(fixture_.requests(), before) << "a request was made after the stop";
  }
}

// Needs no server. The first four URLs fail in checked_url, as unparsable or with a scheme other
// than http and https. The last fails to connect before any body began, so its kind is Request.
TEST(HttpClient, BadUrlsAndUnreachablePeers) {
  auto client = test_client();
  struct Case {
    std::string url;
    Error::Kind kind;
    std::string text;  // exact, or the prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"not a url", Error::Kind::InvalidUrl, "invalid URL `not a url`: "},
      {"http://[::1", Error::Kind::InvalidUrl, "invalid URL `http://[::1`: "},
      {"file:///etc/passwd", Error::Kind::InvalidUrl,
       "invalid URL `file:///etc/passwd`: URL scheme is not allowed"},
      {"ftp://127.0.0.1/x", Error::Kind::InvalidUrl,
       "invalid URL `ftp://127.0.0.1/x`: URL scheme is not allowed"},
      // Port 1 on loopback: nothing listens there.
      {"http://127.0.0.1:1/x", Error::Kind::Request, "request to http://127.0.0.1:1/x failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.get(c.url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    // A trailing ': ' marks a prefix whose reason comes from the URL parser or libcurl; the size
    // check demands that some reason follows it.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error();
      EXPECT_GT(r.error().text().size(), c.text.size());
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace support::http

namespace support::http {
namespace {

TEST_F(HttpClientTest, SendsTheConfiguredHeadersAndReportsTheContentLength) {
  // Built without the short stall bounds; the headers given replace the Accept and User-Agent
  // values libcurl would otherwise send itself.
  auto client =
      Client::create(Options{.headers = {"Accept: application/json", "User-Agent: tester"}});
  ASSERT_TRUE(client);
  std::string body;
  std::vector<std::optional<std::uint64_t>> lengths;
  BodyReceiver receiver{
      .start = nullptr,
      .chunk =
          [&](std::string_view piece) {
            body.append(piece);
            return true;
          },
      .content_length = [&](std::optional<std::uint64_t> n) { lengths.push_back(n); }};
  auto status = client->get(fixture_.url("/headers"), receiver);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(body, "application/json|tester");
  // content_length is called exactly once, with the stated length, which equals the bytes handed
  // to chunk.
  EXPECT_EQ(lengths, (std::vector<std::optional<std::uint64_t>>{body.size()}));
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(413), "413 Payload Too Large");
  EXPECT_EQ(status_text(299), "299");
}

}  // namespace
}  // namespace support::http

namespace support::http {
namespace {

TEST_F(HttpClientTest, BodiesOverTheBoundStopThere) {
  auto client = test_client();
  // 1 << 20 is the 1048576 in the expected text. /endless states no length and is stopped in the
  // write callback once the received total passes the bound; /huge is refused in begin() from its
  // stated length. Both give identical text.
  constexpr std::uint64_t kCap = 1 << 20;
  for (std::string path : {"/endless", "/huge"}) {
    SCOPED_TRACE(path);
    const auto url = fixture_.url(path);
    const std::string expected =
        "reading the body of " + url + " failed: the body is larger than 1048576 bytes";
    auto whole = client.get(url, kCap);
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error().kind(), Error::Kind::TooLarge);
    EXPECT_EQ(whole.error().text(), expected);

    std::uint64_t handed = 0;
    BodyReceiver receiver{.start = [] { return true; },
                          .chunk =
                              [&](std::string_view piece) {
                                handed += piece.size();
                                return true;
                              },
                          .content_length = nullptr,
                          .max_size = kCap};
    auto streamed = client.get(url, receiver);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().text(), expected);
    // The piece that would push the total past the bound is refused before chunk sees it, so at
    // most kCap bytes are handed over.
    EXPECT_LE(handed, kCap);
  }
  // A body of exactly the bound passes.
  auto exact = client.get(fixture_.url("/ok"), 5);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->body, "hello");
  auto over = client.get(fixture_.url("/ok"), 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), Error::Kind::TooLarge);
}

}  // namespace
}  // namespace support::http

namespace support::http {
namespace {

// A redirect may lead to http or https only; the file or server it names is never reached.
TEST_F(HttpClientTest, RedirectsLeadOnlyToHttpOrHttps) {
  // A second server stands behind the ftp, dict and gopher targets; its request count shows
  // whether a refused redirect still reached it.
  HttpFixture other;
  other.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  other.start();
  const std::string authority = "127.0.0.1:" + std::to_string(other.port());
  const std::vector<std::string> targets = {"file:///etc/passwd", "ftp://" + authority + "/x",
                                            "dict://" + authority + "/x",
                                            "gopher://" + authority + "/x"};
  fixture_.server().Get("/away", [](const httplib::Request& req, httplib::Response& res) {
    // Redirects to whatever the 'to' query parameter names, of any scheme.
    res.set_redirect(req.get_param_value("to"));
  });
  auto client = test_client();
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    const std::string url = fixture_.url("/away?to=" + target);
    std::string seen;
    BodyReceiver receiver{.start = nullptr, .chunk = [&](std::string_view piece) {
                            seen.append(piece);
                            return true;
                          }};
    auto r = client.get(url, receiver);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Request);
    // The refused protocol comes back as CURLE_UNSUPPORTED_PROTOCOL after a redirect, which
    // Client::get words with the target. This client allows http, hence 'whose scheme is not
    // allowed'.
    EXPECT_EQ(r.error().text(), "request to " + url + " failed: redirected to `" + target +
                                    "`, whose scheme is not allowed");
    EXPECT_EQ(seen, "");
  }
  EXPECT_EQ(other.requests(), 0);
  // http to http is followed as before.
  auto followed = client.get(fixture_.url("/away?to=" + other.url("/x")));
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(followed->body, "x");
}

// A client that must stay on https refuses plain http from the start and at every redirect.
TEST(HttpClient, HttpsOnlyRefusesEveryOtherScheme) {
  testing_support::TempDir dir;
  // A certificate made in the temporary directory; both clients trust it through ca_file instead
  // of the system's store.
  const auto tls = testing_support::TlsFiles::make(dir.path());
  HttpFixture plain;
  plain.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.start();
  HttpFixture secure(tls);
  secure.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  secure.server().Get("/away", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"));
  });
  secure.start();

  auto https_only = Client::create(
      Options{.connect_timeout = 5s, .https_only = true, .ca_file = tls.certificate.string()});
  auto any = Client::create(Options{.connect_timeout = 5s, .ca_file = tls.certificate.string()});
  ASSERT_TRUE(https_only && any);

  struct Case {
    std::string url;
    std::optional<std::string> body;  // success with this body, or the exact error text
    std::string error;
  };
  // One https route redirects to plain http, the other to ftp on the plain server's port.
  const std::string to_http = secure.url("/away?to=" + plain.url("/ok"));
  const std::string to_ftp =
      secure.url("/away?to=ftp://127.0.0.1:" + std::to_string(plain.port()) + "/ok");
  // https to https succeeds. Redirects to http or ftp fail as 'which is not https' because the
  // https_only client allows only https for redirects. The plain URL itself is refused as
  // InvalidUrl before any request.
  const std::vector<Case> cases = {
      {secure.url("/ok"), "secure", ""},
      {secure.url("/away?to=" + secure.url("/ok")), "secure", ""},
      {to_http, std::nullopt,
       "request to " + to_http + " failed: redirected to `" + plain.url("/ok") +
           "`, which is not https"},
      {to_ftp, std::nullopt,
       "request to " + to_ftp + " failed: redirected to `ftp://127.0.0.1:" +
           std::to_string(plain.port()) + "/ok`, which is not https"},
      {plain.url("/ok"), std::nullopt,
       "invalid URL `" + plain.url("/ok") + "`: URL scheme is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = https_only->get(c.url);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->body, *c.body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Neither the refused redirects nor the refused plain URL reached the plain server.
  EXPECT_EQ(plain.requests(), 0);
  // Without the rule, leaving https for http is an ordinary redirect.
  auto left = any->get(to_http);
  ASSERT_TRUE(left.has_value()) << left.error();
  EXPECT_EQ(left->body, "plain");
}

}  // namespace
}  // namespace support::http
