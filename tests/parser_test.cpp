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
      "Sec-Fetch-Site: same-origin\r\nTransfer-Encoding: chunked\r\n\r\n"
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
    EXPECT_EQ(p.req.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(p.req.body, "u=a&b");
    EXPECT_LE(p.left, next.size());
  }
}

// The head limit counts the whole head, request line included, also while
// it is still arriving; the body limit counts the body after framing.
TEST(RequestParser, LimitsAtTheirBoundary) {
  const ParseLimits limits{1024, 100};
  auto headOf = [](size_t size) {
    std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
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
  struct Case {
    const char* what;
    std::string bytes;
    unsigned refusal;
  } cases[] = {
      {"head at the limit", headOf(1024), 0},
      {"head one past", headOf(1025), 431},
      {"request line past", "GET /" + std::string(1100, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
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
  };
  for (const Case& c : cases) {
    for (size_t step : {c.bytes.size(), size_t{1}, size_t{64}}) {
      Parsed p = feed(c.bytes, step, limits);
      EXPECT_EQ(p.refusal, c.refusal) << c.what << ", pieces of " << step;
      if (c.refusal == 0) {
        EXPECT_TRUE(p.done) << c.what << ", pieces of " << step;
      }
    }
  }
}

}  // namespace
