#include "web/parser.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

using web::ParseLimits;
using web::Request;
using web::RequestParser;

struct Parsed {
  Request req;
  web::RequestInfo info;
  unsigned refusal = 0;
  bool done = false;
  size_t left = 0;  // bytes not used
};

// Feeds `bytes` in pieces of `step` bytes, offering unused bytes again with
// the next piece, as a connection does.
Parsed feed(const std::string& bytes, size_t step, ParseLimits limits = {}) {
  Parsed p;
  RequestParser parser(&p.req, limits);
  std::string pending;
  for (size_t at = 0; at < bytes.size() && !parser.Done() && parser.Refusal() == 0; at += step) {
    pending += bytes.substr(at, step);
    pending.erase(0, parser.Feed(pending));
  }
  p.info = parser.Info();
  p.refusal = parser.Refusal();
  p.done = parser.Done();
  p.left = pending.size();
  return p;
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
    const char* authority;
  } cases[] = {
      {"/login?x=1", "/login", "x=1", ""},
      {"/a?b?c", "/a", "b?c", ""},
      {"*", "*", "", ""},
      {"http://host:8080/login?x=1", "/login", "x=1", "host:8080"},
      {"HTTPS://host", "/", "", "host"},
      {"http://host?q", "/", "q", "host"},
      {"host:443", "host:443", "", ""},  // no "//": not absolute-form
  };
  for (const Case& c : cases) {
    std::string path, query, authority;
    bool absolute = false;
    web::SplitTarget(c.target, &path, &query, &authority, &absolute);
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(query, c.query) << c.target;
    EXPECT_EQ(authority, c.authority) << c.target;
  }
}

// However the bytes arrive, the request comes out the same, and the bytes
// of the next pipelined request are left for it.
TEST(RequestParser, PiecesGiveTheSameRequest) {
  const std::string request =
      "POST http://example.org/setup?a=1 HTTP/1.1\r\nHost: ignored\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nOrigin: http://example.org\r\n"
      "Sec-Fetch-Site: same-origin\r\nx-forwarded-for: 6.6.6.6, 10.0.0.1\r\n"
      "X-Forwarded-For: 203.0.113.7\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nu=a\r\n2;ext=1\r\n&b\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n";
  for (size_t step : {request.size() + next.size(), size_t{1}, size_t{7}, size_t{100}}) {
    SCOPED_TRACE(step);
    Parsed p = feed(request + next, step);
    ASSERT_TRUE(p.done);
    EXPECT_EQ(p.req.method, "POST");
    EXPECT_EQ(p.req.path, "/setup");
    EXPECT_EQ(p.req.query, "a=1");
    EXPECT_EQ(p.req.host, "example.org");
    EXPECT_EQ(p.req.origin, "http://example.org");
    EXPECT_EQ(p.req.secFetchSite, "same-origin");
    EXPECT_EQ(p.req.forwardedFor, "6.6.6.6, 10.0.0.1,203.0.113.7");  // the lines as one list
    EXPECT_EQ(p.req.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(p.req.body, "u=a&b");
    EXPECT_LE(p.left, next.size());
  }
}

// What the parser refuses, and with which status, however the bytes
// arrive. The head limit counts the whole head, request line and any empty
// lines before it included, also while it is still arriving; the body
// limit counts the body after framing. Where the bytes can never make a
// request (a line without its version, a bare LF), the refusal comes at
// once, not after more bytes that may never come.
TEST(RequestParser, RefusalsAndTheirBoundaries) {
  const ParseLimits limits{1024, 100};
  auto headOf = [](size_t size, std::string start = "GET / HTTP/1.1\r\nHost: x\r\n") {
    start += "X: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  auto chunked = [](size_t size) {  // two chunks: 16 bytes, then the rest
    char rest[16];
    std::snprintf(rest, sizeof rest, "%zx", size - 16);
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" +
           std::string(16, 'b') + "\r\n" + rest + "\r\n" + std::string(size - 16, 'b') +
           "\r\n0\r\n\r\n";
  };
  auto length = [](size_t size) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b');
  };
  auto get = [](const std::string& line, const std::string& fields = "Host: x\r\n") {
    return line + "\r\n" + fields + "\r\n";
  };
  auto host = [&](const std::string& value) {
    return get("GET / HTTP/1.1", "Host:" + value + "\r\n");
  };
  auto post = [](const std::string& fields, const std::string& body) {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
  };
  auto crlfs = [](size_t count) {
    std::string lines;
    for (size_t i = 0; i < count; ++i) lines += "\r\n";
    return lines;
  };
  const std::string line1023 = "GET /" + std::string(1023 - 16, 'a') + " HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    unsigned refusal;
    unsigned version = 11;  // of a request that passes
  } cases[] = {
      {"head at the limit", headOf(1024), 0},
      {"head one past", headOf(1025), 431},
      {"request line past", "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"request line at the limit, no room for the rest", line1023 + "Host: x\r\n\r\n", 431},
      {"long request line and a field past the limit together",
       headOf(1025, "GET /" + std::string(900, 'a') + " HTTP/1.1\r\nHost: x\r\n"), 431},
      {"empty lines before the request line", "\r\n\r\n\r\n" + get("GET / HTTP/1.1"), 0},
      {"empty lines and a head at the limit", crlfs(496) + headOf(32), 0},
      {"empty lines and a head one past", crlfs(496) + headOf(33), 431},
      {"empty lines alone past the limit", crlfs(600), 431},
      {"body at the limit", length(100), 0},
      {"body one past", length(101), 413},
      {"body one past, arriving with the head", length(101) + std::string(2000, 'b'), 413},
      {"chunked body at the limit", chunked(100), 0},
      {"chunked body one past", chunked(101), 413},
      // Chunked framing is held whole to be parsed, so a piece of it may be
      // no bigger than a head.
      {"chunk line past the head limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(1100, 'e') + "\r\nb\r\n0\r\n\r\n",
       431},
      {"trailer past the head limit",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n0\r\nT: " +
           std::string(1100, 't') + "\r\n\r\n",
       431},
      // Only one "chunked", last: a body framed twice could be read as
      // two requests by a front end that decodes once.
      {"chunked, chunked", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), 400},
      {"chunked in two fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), 400},

      // Line ends and versions.
      {"request line without a version", "GET / \r\n\r\n", 400},
      {"request line without a target", "GET HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare LF after the request line", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"bare LF in the fields", "GET / HTTP/1.1\r\nHost: x\n\r\n", 400},
      {"lone CR in the fields", "GET / HTTP/1.1\r\nHost: x\rY: z\r\n\r\n", 400},
      {"trailer section ending in a bare LF",
       post("Transfer-Encoding: chunked\r\n", "1\r\nb\r\n0\r\n\n"), 400},
      {"HTTP/1.2 is read as 1.1", get("GET / HTTP/1.2"), 0, 11},
      {"HTTP/1.0", get("GET / HTTP/1.0", ""), 0, 10},
      {"HTTP/2.0", get("GET / HTTP/2.0"), 505},
      {"HTTP/0.9", get("GET / HTTP/0.9"), 505},
      {"lower-case version", get("GET / http/1.1"), 400},

      // Request forms.
      {"asterisk form for OPTIONS", get("OPTIONS * HTTP/1.1"), 0},
      {"asterisk form for GET", get("GET * HTTP/1.1"), 400},
      {"target without a slash", get("GET foo HTTP/1.1"), 400},
      {"authority form outside CONNECT", get("GET x:80 HTTP/1.1"), 400},
      {"absolute form", get("GET http://a.example:80/x HTTP/1.1"), 0},
      {"absolute form with user information", get("GET http://u@a.example/ HTTP/1.1"), 400},
      {"absolute form without a host", get("GET http:///x HTTP/1.1"), 400},
      {"absolute form on HTTP/1.0 without a host", get("GET http://:80/x HTTP/1.0", ""), 400},

      // Host = uri-host [ ":" port ].
      {"Host name and port", host(" a.example:8080"), 0},
      {"Host with a comma and no space", host(" a,b"), 0},
      {"Host with an empty port", host(" a.example:"), 0},
      {"Host percent-encoded", host(" a%2Eexample"), 0},
      {"Host ending in a percent-encoded octet", host(" a%2E"), 0},
      {"Host IPv6 literal", host(" [::1]:8080"), 0},
      {"Host IPvFuture literal", host(" [v1.x:y]"), 0},
      {"Host with a path", host(" 127.0.0.1:18080/path"), 400},
      {"Host with a list", host(" 127.0.0.1:18080, other.example.com"), 400},
      {"Host with user information", host(" user@127.0.0.1:18080"), 400},
      {"Host empty on HTTP/1.1", host(""), 400},
      {"Host empty on HTTP/1.0", get("GET / HTTP/1.0", "Host:\r\n"), 0, 10},
      {"Host of only a port on HTTP/1.1", host(" :80"), 400},
      {"Host with a port that is not a number", host(" a:8o"), 400},
      {"Host with a bad percent-encoding", host(" a%2"), 400},
      {"Host IPv6 literal not closed", host(" [::1"), 400},
      {"Host IPv6 literal malformed", host(" [::g]"), 400},
      {"Host with text after the literal", host(" [::1]x"), 400},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{64}}) {
      Parsed p = feed(c.bytes, step, limits);
      EXPECT_EQ(p.refusal, c.refusal) << c.what << ", pieces of " << step;
      if (c.refusal == 0) {
        EXPECT_TRUE(p.done) << c.what << ", pieces of " << step;
        EXPECT_EQ(p.info.version, c.version) << c.what << ", pieces of " << step;
      }
    }
  }
}

}  // namespace
