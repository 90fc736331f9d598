// The connection limits, with short timeouts so they can be watched: each
// limit closes a connection when its own time is up, not at the shortest
// limit's, and a connection that keeps making progress is never cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "web/server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHead = 300ms, kBody = 500ms, kIo = 300ms, kIdle = 700ms;

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
    int p = freePort();
    web::ServerOptions options;
    options.address = "127.0.0.1:" + std::to_string(p);
    options.ioThreads = 2;
    options.limits.headTimeout = kHead;
    options.limits.bodyTimeout = kBody;
    options.limits.ioTimeout = kIo;
    options.limits.idleTimeout = kIdle;
    std::thread([options] { (void)web::Serve(options, router, *workers); }).detach();
    return p;
  }();
  return port;
}

int connectToServer() {
  int port = serverPort();
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "server did not listen";
  return -1;
}

void sendAll(int fd, const std::string& data) {
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

// Reads until `want` has arrived, the peer closes, or `limit` passes.
// Returns what was read.
std::string readUntil(int fd, const std::string& want, std::chrono::milliseconds limit,
                      bool* closed = nullptr) {
  std::string got;
  auto end = Clock::now() + limit;
  if (closed) *closed = false;
  while (got.find(want) == std::string::npos || want.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// How long until the server closes `fd`, reading and discarding as it goes.
std::chrono::milliseconds timeToClose(int fd, Clock::time_point from) {
  bool closed = false;
  readUntil(fd, "", 5s, &closed);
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
    if (!c.sent.empty()) sendAll(fd, c.sent);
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
  sendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  bool closed = false;
  while (!closed && Clock::now() - start < 3s) {
    if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) break;
    readUntil(fd, "", 100ms, &closed);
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
    sendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = readUntil(fd, "home", 2s);
    ASSERT_NE(got.find("HTTP/1.1 200"), std::string::npos) << "after " << answered << " answers";
    ++answered;
    std::this_thread::sleep_for(kHead / 2);
  }
  EXPECT_GE(answered, 4);
  ::close(fd);
}

TEST(ServerTimeouts, HandlerOnWorkerPoolMayTakeLongerThanAnyLimit) {
  int fd = connectToServer();
  sendAll(fd, "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string got = readUntil(fd, "slow", 5s);
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  // And the idle limit starts over once the answer is out.
  auto took = timeToClose(fd, Clock::now());
  EXPECT_GE(took, kIdle - 50ms);
  ::close(fd);
}

}  // namespace
