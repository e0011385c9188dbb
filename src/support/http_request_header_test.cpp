/*
 * Checks the request-header parser against tables of raw headers. One table covers request lines,
 * fields, keep-alive and body lengths. A second covers the Host check against a fixed set of names
 * and a port, and a third covers where a header ends. Each case runs under SCOPED_TRACE, so a
 * failure names its case.
 */
#include "support/http_request_header.h"

#include <gtest/gtest.h>

namespace support::http_listener {
namespace {

TEST(HttpRequestHeaderTest, ParsesOrRefusesRawHeaders) {
  // The bracketed IPv6 form is listed as written, since a Host name is compared whole, brackets
  // included.
  const std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
  const OwnHost own{names, 8080};
  // Fields after `refusal` have defaults, so a refused case gives only its name, header, check
  // flag and status.
  struct Case {
    const char* name;
    std::string header;
    bool check_host;
    int refusal;
    std::string method = "";
    std::string target = "";
    bool keep_alive = false;
    uint64_t body_length = 0;
  } cases[] = {
      {"plain", "GET /a/b?c HTTP/1.1\r\nHost: x\r\n\r\n", false, 0, "GET", "/a/b?c", true},
      {"bare line ends", "GET / HTTP/1.1\nHost: x\n\n", false, 0, "GET", "/", true},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", false, 0, "GET", "", true},
      {"absolute target", "GET http://h/x HTTP/1.1\r\n\r\n", false, 0, "GET", "http://h/x", true},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", false, 0, "GET", "/", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, 0, "GET",
       "/", true},
      {"close in a list", "GET / HTTP/1.1\r\nConnection: upgrade, CLOSE \r\n\r\n", false, 0, "GET",
       "/", false},
      {"body to skip", "POST /p HTTP/1.1\r\ncontent-length: 12\r\n\r\n", false, 0, "POST", "/p",
       true, 12},
      {"same length twice", "PUT / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
       false, 0, "PUT", "/", true, 3},
      {"largest skipped body", "POST / HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", false, 0, "POST",
       "/", true, 65536},
      {"field value trimmed", "GET / HTTP/1.1\r\nHost: \t localhost:8080 \t\r\n\r\n", true, 0,
       "GET", "/", true},
      // Refused.
      {"no target", "GET HTTP/1.1\r\n\r\n", false, 400},
      {"one word", "GET\r\n\r\n", false, 400},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", false, 400},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", false, 400},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", false, 400},
      {"no version digit", "GET / HTTP/1.x\r\n\r\n", false, 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", false, 400},
      {"empty field name", "GET / HTTP/1.1\r\n: v\r\n\r\n", false, 400},
      {"space in field name", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", false, 400},
      {"two lengths", "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       400},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, 400},
      {"empty length", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", false, 400},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, 413},
      {"body too long", "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", false, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With check_host, `own` requires port 8080. Without it, any Host or none is taken, so most
    // cases need no valid Host.
    ParsedRequest r = parse_header(c.header, c.check_host ? &own : nullptr);
    EXPECT_EQ(r.refusal, c.refusal);
    // A refused request must also close the connection; its other fields are not compared.
    if (c.refusal != 0) {
      EXPECT_FALSE(r.keep_alive);
      continue;
    }
    EXPECT_EQ(r.request.method, c.method);
    EXPECT_EQ(r.request.target, c.target);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
    EXPECT_EQ(r.body_length, c.body_length);
  }
}

// A trailing dot ("localhost.") or a nearby address is a different host under the exact,
// case-blind comparison and gives 421. An empty name, bad port digits, a port past the unsigned
// range or a broken bracket form gives 400.
TEST(HttpRequestHeaderTest, TakesOnlyTheServersOwnHost) {
  const std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
  struct Case {
    std::string hosts;  // the Host lines
    int refusal;
    // The default is 8080. The cases with port 80 show that a Host without a port, or with an
    // empty one, names port 80, while the same "Host: localhost" against 8080 gives 421.
    uint16_t port = 8080;
  } cases[] = {
      {"Host: localhost:8080\r\n", 0},
      {"Host: 127.0.0.1:8080\r\n", 0},
      {"Host: [::1]:8080\r\n", 0},
      {"host: LocalHost:8080\r\n", 0},
      {"Host: localhost\r\n", 0, 80},   // no port: 80
      {"Host: localhost:\r\n", 0, 80},  // an empty port too
      {"Host: localhost\r\n", 421},
      {"Host: localhost:8081\r\n", 421},
      {"Host: attacker.example:8080\r\n", 421},
      {"Host: localhost.:8080\r\n", 421},
      {"Host: 127.0.0.2:8080\r\n", 421},
      {"Host: [::2]:8080\r\n", 421},
      {"", 400},
      {"Host: localhost:8080\r\nHost: localhost:8080\r\n", 400},
      {"Host: localhost:8080\r\nHost: attacker.example\r\n", 400},
      {"Host:\r\n", 400},
      {"Host: :8080\r\n", 400},
      {"Host: localhost:80x\r\n", 400},
      {"Host: localhost:99999999999\r\n", 400},
      {"Host: [::1\r\n", 400},
      {"Host: [::1]x\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hosts);
    const OwnHost own{names, c.port};
    // Each case's Host lines are placed between a fixed request line and the closing blank line.
    ParsedRequest r = parse_header("GET / HTTP/1.1\r\n" + c.hosts + "\r\n", &own);
    EXPECT_EQ(r.refusal, c.refusal);
  }
  // Without a check, any Host or none is taken.
  EXPECT_EQ(parse_header("GET / HTTP/1.1\r\n\r\n").refusal, 0);
  EXPECT_EQ(parse_header("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n").refusal, 0);
}

TEST(HttpRequestHeaderTest, FindsTheEndOfAHeader) {
  struct Case {
    std::string data;
    // `end` is the index just past the blank line, or nullopt while the header is incomplete.
    // Example: in "GET / HTTP/1.1\r\nA: b\n\r\nbody" the request line takes 16 bytes and "A: b\n"
    // 5 more, so the '\n' at 20 is followed by "\r\n" and the end is 23.
    std::optional<size_t> end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\r\n\r\nGET /next", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nA: b\n\r\nbody", 23},
      {"GET / HTTP/1.1\r\nA: b\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n\r", std::nullopt},
      {"GET / HTTP/1.1\r\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(header_end(c.data), c.end);
  }
}

}  // namespace
}  // namespace support::http_listener
