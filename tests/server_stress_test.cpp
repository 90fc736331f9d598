// Many clients taking random steps through a connection's life: partial
// heads and bodies, pauses, half-closes, resets, pipelined submissions
// into a full worker queue from a few clients (behind a proxy), budget
// pressure on every loop. Whatever they
// did, once all have gone the server holds no session, no connection and
// no budgeted byte (and, under ASan, leaks nothing).
//
// WRENFOLD_STRESS_SECONDS sets how long the clients run (default 60; the
// long tests run it longer).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_server.h"

namespace {

using namespace testing_server;

constexpr size_t kLoops = 3;
constexpr size_t kBudget = size_t{3} * 256 * 1024;
constexpr int kClients = 24;

struct Stats {
  std::atomic<long> steps{0};
  std::atomic<long> answers{0};
  std::atomic<long> busy{0};
  std::atomic<size_t> mostBuffered{0};
};

// Sends what it can within a short while; a full socket (a server that
// stopped reading) or a closed one is a fact of this test, not a failure.
bool sendSome(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 200) <= 0) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what has come within `wait`; false once the server has closed.
bool readSome(int fd, std::chrono::milliseconds wait, Stats& stats) {
  bool closed = false;
  std::string got = ReadUntil(fd, "\r\n\r\nhome", wait, &closed);
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) {
    if (got.compare(at, 12, "HTTP/1.1 200") == 0) ++stats.answers;
    if (got.compare(at, 12, "HTTP/1.1 503") == 0) ++stats.busy;
  }
  return !closed;
}

std::string get(size_t fieldBytes = 0) {
  return "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(fieldBytes, 'f') + "\r\n\r\n";
}
std::string post(const std::string& path, size_t bodyBytes, int from = 0) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113." +
         std::to_string(from) + "\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n" +
         std::string(bodyBytes, 'b');
}

// One client: connections, one after another, each a random walk.
void client(int port, unsigned seed, Clock::time_point end, Stats& stats) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  while (Clock::now() < end) {
    int fd = Connect(port);
    if (fd < 0) return;
    bool open = true;
    for (int step = 0; open && step < 12 && Clock::now() < end; ++step) {
      ++stats.steps;
      switch (pick(11)) {
        case 0:  // a whole GET, perhaps with a big field
          open = sendSome(fd, get(pick(2) ? 0 : rng() % 64'000));
          break;
        case 1: {  // pipelined GETs, answers not yet read
          std::string many;
          for (int i = pick(20); i >= 0; --i) many += get();
          open = sendSome(fd, many);
          break;
        }
        case 2:  // submissions into a small worker queue, a GET behind them; from a few
                 // clients, so that they take each other's places across the loops
          open = sendSome(fd, post("/work", rng() % 2000, pick(4)) + post("/work", 0, pick(4)) + get());
          break;
        case 3: {  // part of a head, up to near the limit
          std::string head = get(rng() % 60'000);
          open = sendSome(fd, head.substr(0, head.size() - 1 - rng() % 20));
          break;
        }
        case 4: {  // part of a body, to an inline or a worker route
          std::string whole = post(pick(2) ? "/" : "/work", 1000 + rng() % 60'000);
          open = sendSome(fd, whole.substr(0, whole.size() - 1 - rng() % 900));
          break;
        }
        case 5:  // a pause
          std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
          break;
        case 6:
        case 7:
          open = readSome(fd, std::chrono::milliseconds(rng() % 200), stats);
          break;
        case 8:  // half-close, then read what comes
          ::shutdown(fd, SHUT_WR);
          readSome(fd, 500ms, stats);
          open = false;
          break;
        case 9: {  // gone for good: a reset
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          open = false;
          break;
        }
        case 10:  // an expect-continue body, sent after the go-ahead
          open = sendSome(fd, "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                              "Content-Length: 3000\r\n\r\n") &&
                 readSome(fd, 100ms, stats) && sendSome(fd, std::string(3000, 'c'));
          break;
      }
    }
    ::close(fd);
  }
}

TEST(ServerStress, EveryConnectionGivesBackAllItTook) {
  static web::Router router;
  web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
  web::AddRoute(
      &router, "/work",
      [](web::Response& res, const web::Request&) {
        std::this_thread::sleep_for(15ms);
        res.body = "home";
      },
      [](const web::Request&) { return true; });
  static auto workers =
      web::StartWorkerPool({.threads = 1, .maxQueued = 3, .maxWait = std::chrono::milliseconds(50),
                            .firstEstimate = 15ms});
  static web::ServerCounters counters;
  web::ServerOptions options;
  options.ioThreads = kLoops;
  options.counters = &counters;
  options.limits.bufferBudget = kBudget;
  // Short limits, so that the timeouts take part too.
  options.limits.headTimeout = 1500ms;
  options.limits.bodyTimeout = 1500ms;
  options.limits.ioTimeout = 1500ms;
  options.limits.idleTimeout = 2000ms;
  int port = StartServer(options, router, workers);
  ::close(Connect(port));  // listening

  const char* env = std::getenv("WRENFOLD_STRESS_SECONDS");
  auto seconds = std::chrono::seconds(env != nullptr ? std::strtol(env, nullptr, 10) : 60);
  auto end = Clock::now() + seconds;
  Stats stats;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(client, port, 1000u + static_cast<unsigned>(i), end, std::ref(stats));
  // Meanwhile the budget holds: each loop may pass its share only by what
  // one connection takes in one step, and by small answers being written.
  while (Clock::now() < end) {
    size_t now = counters.buffered.load();
    if (now > stats.mostBuffered) stats.mostBuffered = now;
    std::this_thread::sleep_for(5ms);
  }
  for (std::thread& t : clients) t.join();

  EXPECT_GT(stats.answers, 0);
  EXPECT_GT(stats.busy, 0) << "the worker queue was never full";
  EXPECT_LE(stats.mostBuffered, kBudget + kLoops * 300 * 1024);
  // Lingering closes and paused connections take their seconds; then
  // nothing may be left.
  auto drained = [] {
    return counters.sessions == 0 && counters.connections == 0 && counters.buffered == 0 &&
           counters.whole == 0;
  };
  for (auto until = Clock::now() + 15s; !drained() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counters.sessions, 0u);
  EXPECT_EQ(counters.connections, 0u);
  EXPECT_EQ(counters.buffered, 0u);
  EXPECT_EQ(counters.whole, 0u);  // every whole request's client tally given back
  // And the server still serves.
  int fd = Connect(port);
  SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadUntil(fd, "home", 5s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(fd);
  std::printf("%ld steps, %ld answers, %ld busy, at most %zu bytes buffered\n", stats.steps.load(),
              stats.answers.load(), stats.busy.load(), stats.mostBuffered.load());
}

}  // namespace
