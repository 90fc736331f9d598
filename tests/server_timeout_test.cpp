// The connection limits, with short timeouts so they can be watched: each
// limit closes a connection when its own time is up, not at the shortest
// limit's, and a connection that keeps making progress is never cut.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/test_server.h"

namespace {

using namespace testing_server;

constexpr auto kHead = 300ms, kBody = 500ms, kIo = 300ms, kIdle = 700ms;

// One server for the whole file; Serve never returns, so its thread is
// left to end with the process.
int serverPort() {
  static int port = [] {
    static web::Router router;
    web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
    // Runs longer than every limit, on the worker pool.
    web::AddRoute(
        &router, "/slow",
        [](web::Response& res, const web::Request&) {
          std::this_thread::sleep_for(kIdle + 300ms);
          res.body = "slow";
        },
        [](const web::Request&) { return true; });
    static auto workers = web::StartWorkerPool({.threads = 1});
    web::ServerOptions options;
    options.ioThreads = 2;
    options.limits.headTimeout = kHead;
    options.limits.bodyTimeout = kBody;
    options.limits.ioTimeout = kIo;
    options.limits.idleTimeout = kIdle;
    return StartServer(options, router, workers);
  }();
  return port;
}

int connectToServer() { return Connect(serverPort()); }

// How long until the server closes `fd`, reading and discarding as it goes.
std::chrono::milliseconds timeToClose(int fd, Clock::time_point from) {
  bool closed = false;
  ReadUntil(fd, "", 5s, &closed);
  EXPECT_TRUE(closed) << "still open after 5 s";
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
}

TEST(ServerTimeouts, EachLimitClosesAtItsOwnTime) {
  struct Case {
    const char* what;
    std::string sent;  // then nothing more
    std::chrono::milliseconds limit;
  } cases[] = {
      {"idle, nothing sent", "", kIdle},
      {"head started, never finished", "GET / HTTP/1.1\r\nHost: x\r\n", kHead},
      {"body promised, never sent", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab",
       kBody},
      {"idle after one answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connectToServer();
    auto start = Clock::now();
    if (!c.sent.empty()) SendAll(fd, c.sent);
    auto took = timeToClose(fd, start);
    EXPECT_GE(took, c.limit - 50ms);
    EXPECT_LT(took, c.limit + 350ms);
    ::close(fd);
  }
}

// Progress doesn't buy a body more time: it must arrive whole within its
// limit of the head, so one byte now and then can't hold a connection.
TEST(ServerTimeouts, TrickledBodyClosesAtTheBodyLimit) {
  int fd = connectToServer();
  auto start = Clock::now();
  SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  bool closed = false;
  while (!closed && Clock::now() - start < 3s) {
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    ReadUntil(fd, "", 100ms, &closed);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(took, kBody - 50ms);
  EXPECT_LT(took, kBody + 350ms);
  ::close(fd);
}

TEST(ServerTimeouts, SteadyRequestsOutlastEveryLimit) {
  int fd = connectToServer();
  // Two idle periods' worth of requests, each gap under the shortest limit.
  auto end = Clock::now() + 2 * kIdle;
  int answered = 0;
  while (Clock::now() < end) {
    SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = ReadUntil(fd, "home", 2s);
    ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << "after " << answered << " answers";
    ++answered;
    std::this_thread::sleep_for(kHead / 2);
  }
  EXPECT_GE(answered, 4);
  ::close(fd);
}

TEST(ServerTimeouts, HandlerOnWorkerPoolMayTakeLongerThanAnyLimit) {
  int fd = connectToServer();
  SendAll(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string got = ReadUntil(fd, "slow", 5s);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  // And the idle limit starts over once the answer is out.
  auto took = timeToClose(fd, Clock::now());
  EXPECT_GE(took, kIdle - 50ms);
  ::close(fd);
}

}  // namespace
