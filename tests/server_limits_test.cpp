// What keeps one client from hurting the others: the buffer budget, the
// bounded worker queue, the connection cap, and a handler's exception
// ending only its own connection.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_server.h"

namespace {

using namespace testing_server;

constexpr size_t kBudget = size_t{100} * 1024;
constexpr auto kSlow = 300ms;
constexpr auto kMaxWait = 150ms;

std::atomic<int> slowRuns{0};

bool always(const web::Request&) { return true; }

// One I/O thread, so every connection shares the loop whose oldest
// unfinished request is shed first; one worker with room for two waiting.
int serverPort() {
  static int port = [] {
    static web::Router router;
    web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
    web::AddRoute(&router, "/throw",
                  [](web::Response&, const web::Request&) { throw std::runtime_error("boom"); });
    web::AddRoute(
        &router, "/throw-on-worker",
        [](web::Response&, const web::Request&) { throw std::runtime_error("boom"); }, always);
    web::AddRoute(
        &router, "/slow",
        [](web::Response& res, const web::Request&) {
          std::this_thread::sleep_for(kSlow);
          ++slowRuns;
          res.body = "slow";
        },
        always);
    static auto workers = web::StartWorkerPool({.threads = 1, .maxWaiting = 2, .maxWait = kMaxWait});
    web::ServerOptions options;
    options.limits.bufferBudget = kBudget;
    return StartServer(options, router, *workers);
  }();
  return port;
}

std::string get(int port, const std::string& path) {
  int fd = Connect(port);
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = ReadUntil(fd, "", 5s);
  ::close(fd);
  return got;
}

bool closedWithin(int fd, std::chrono::milliseconds limit, std::string* got = nullptr) {
  bool closed = false;
  std::string data = ReadUntil(fd, "", limit, &closed);
  if (got) *got = data;
  return closed;
}

TEST(ServerLimits, HandlerThatThrowsEndsOnlyItsOwnConnection) {
  int port = serverPort();
  for (const char* path : {"/throw", "/throw-on-worker"}) {
    SCOPED_TRACE(path);
    int fd = Connect(port);
    SendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(closedWithin(fd, 2s, &got));
    EXPECT_EQ(got, "");
    ::close(fd);
    EXPECT_EQ(get(port, "/").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
}

TEST(ServerLimits, OldestUnfinishedRequestIsShedPastTheBudget) {
  int port = serverPort();
  // Each holds about a third of the budget in an unfinished head.
  const std::string partial = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(size_t{20} * 1024, 'a');
  std::vector<int> fds(4);
  for (int& fd : fds) {
    fd = Connect(port);
    SendAll(fd, partial);
    std::this_thread::sleep_for(50ms);  // so the order of arrival is known
  }
  EXPECT_TRUE(closedWithin(fds[0], 1s)) << "the oldest was not shed";
  // The newest is still served once its head is complete.
  SendAll(fds[3], "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ReadUntil(fds[3], "home", 2s).find("HTTP/1.1 200 OK"), std::string::npos);
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(get(port, "/").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(ServerLimits, FullOrStaleWorkerQueueIsAnswered503) {
  int port = serverPort();
  const std::string post = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  std::vector<int> fds(4);
  for (int& fd : fds) {
    fd = Connect(port);
    SendAll(fd, post);
    std::this_thread::sleep_for(10ms);
  }
  // One runs, two wait past the longest wait, and the fourth finds the queue full.
  auto start = Clock::now();
  std::string last = ReadUntil(fds[3], "\r\n\r\n", 2s);
  auto refused = Clock::now();
  EXPECT_LT(refused - start, kSlow);
  EXPECT_EQ(last.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << last;
  EXPECT_NE(last.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_EQ(ReadUntil(fds[0], "slow", 2s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (int i : {1, 2})
    EXPECT_EQ(ReadUntil(fds[i], "\r\n\r\n", 2s).rfind("HTTP/1.1 503", 0), 0u);
  // A 503 keeps the connection, and its Retry-After holds: the next
  // request is read a second after the refusal.
  SendAll(fds[3], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(fds[3], "home", 3s).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_GE(Clock::now() - refused, 900ms);
  for (int fd : fds) ::close(fd);
}

TEST(ServerLimits, JobOfAClientThatLeftIsDropped) {
  int port = serverPort();
  int before = slowRuns.load();
  const std::string post = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  int busy = Connect(port);
  SendAll(busy, post);
  std::this_thread::sleep_for(20ms);
  int gone = Connect(port);
  SendAll(gone, post);
  std::this_thread::sleep_for(20ms);
  ::close(gone);  // while its job waits behind the first
  EXPECT_NE(ReadUntil(busy, "slow", 2s).find("HTTP/1.1 200 OK"), std::string::npos);
  std::this_thread::sleep_for(kSlow + 100ms);
  EXPECT_EQ(slowRuns.load() - before, 1);
  ::close(busy);
}

TEST(ServerLimits, ConnectionsPastTheCapAreClosedAtOnce) {
  static web::Router router;
  web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
  static auto workers = web::StartWorkerPool({.threads = 1});
  web::ServerOptions options;
  options.limits.maxConnections = 3;
  int port = StartServer(options, router, *workers);
  std::vector<int> held(3);
  for (int& fd : held) fd = Connect(port);
  std::this_thread::sleep_for(50ms);
  int extra = Connect(port);
  EXPECT_TRUE(closedWithin(extra, 1s));
  ::close(extra);
  ::close(held.back());
  held.pop_back();
  std::this_thread::sleep_for(50ms);
  std::string got = get(port, "/");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  for (int fd : held) ::close(fd);
}

}  // namespace
