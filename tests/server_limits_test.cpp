// What keeps one client from hurting the others: the buffer budget, the
// bounded worker queue, the peer watch, the connection cap, and a
// handler's exception ending only its own connection.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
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

bool always(const web::Request&) { return true; }

// One I/O thread, so every connection shares the loop whose oldest
// unfinished request is shed first; one worker with room for two waiting.
int serverPort() {
  static int port = [] {
    static web::Router router;
    web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
    web::AddRoute(&router, "/echo", [](web::Response& res, const web::Request& req) {
      res.body = "<" + req.query + ">";
    });
    web::AddRoute(&router, "/throw",
                  [](web::Response&, const web::Request&) { throw std::runtime_error("boom"); });
    web::AddRoute(
        &router, "/throw-on-worker",
        [](web::Response&, const web::Request&) { throw std::runtime_error("boom"); }, always);
    web::AddRoute(
        &router, "/slow",
        [](web::Response& res, const web::Request&) {
          std::this_thread::sleep_for(kSlow);
          res.body = "slow";
        },
        always);
    static auto workers = web::StartWorkerPool(
        {.threads = 1, .maxQueued = 2, .maxWait = kMaxWait, .firstEstimate = 1ms});
    web::ServerOptions options;
    options.limits.bufferBudget = kBudget;
    return StartServer(options, router, workers);
  }();
  return port;
}

std::string get(int port, const std::string& path) {
  int fd = Connect(port);
  SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = ReadUntil(fd, "", 30s);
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

TEST(ServerLimits, StaleJobsAreAnswered503AndTheRetryAfterHolds) {
  int port = serverPort();
  const std::string post = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  std::vector<int> fds(3);
  for (int& fd : fds) {
    fd = Connect(port);
    SendAll(fd, post);
    std::this_thread::sleep_for(10ms);
  }
  // One runs; the two behind it wait past the longest wait.
  EXPECT_EQ(ReadUntil(fds[0], "slow", 2s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  std::string last;
  for (int i : {1, 2}) {
    last = ReadUntil(fds[i], "\r\n\r\n", 2s);
    EXPECT_EQ(last.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << last;
    EXPECT_NE(last.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  }
  auto refused = Clock::now();
  // A 503 keeps the connection, and its Retry-After holds: the next
  // request is read a second after the refusal. The bound is loose since
  // `refused` is when the 503 was read, which a loaded machine delays.
  SendAll(fds[2], "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(ReadUntil(fds[2], "home", 3s).find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_GE(Clock::now() - refused, 500ms);
  for (int fd : fds) ::close(fd);
}

// ---- Jobs held on a latch ----------------------------------------------
// A server whose one worker runs /held until the test opens the gate, with
// room for two waiting and a staleness limit no test reaches, so what a
// test sees comes from the queue bound and the peer watch alone.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> started{0};
  std::atomic<int> runs{0};

  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  void Pass() {
    ++started;
    std::unique_lock lock(mutex);
    opened.wait(lock, [this] { return open; });
    ++runs;
  }
};

struct HeldServer {
  Gate gate;
  web::Router router;
  std::shared_ptr<web::WorkerPool> workers =
      web::StartWorkerPool({.threads = 1, .maxQueued = 2, .maxWait = std::chrono::minutes(10)});
  web::ServerCounters counters;
  int port = 0;

  explicit HeldServer(size_t budget = size_t{32} * 1024 * 1024, size_t ioThreads = 1) {
    web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
    web::AddRoute(&router, "/held",
                  [this](web::Response& res, const web::Request&) {
                    gate.Pass();
                    res.body = "held";
                  },
                  always);
    web::ServerOptions options;
    options.counters = &counters;
    options.ioThreads = ioThreads;
    options.limits.bufferBudget = budget;
    port = StartServer(options, router, workers);
  }
};

// Bounded polls for what the server does in its own time. The bounds are
// generous because the pool runs at nice 10: on a machine full of other
// work (the tests at once, under emulation) its turn can take seconds.
template <typename F>
bool eventually(F done) {
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(2ms))
    if (done()) return true;
  return done();
}

// From 127.0.0.1, a proxy: `from` names the client behind it.
std::string forwardedFor(const std::string& from) {
  return from.empty() ? "" : "X-Forwarded-For: " + from + "\r\n";
}

int postHeld(int port, const std::string& from = "") {
  int fd = Connect(port);
  SendAll(fd, "POST /held HTTP/1.1\r\nHost: x\r\n" + forwardedFor(from) + "Content-Length: 0\r\n\r\n");
  return fd;
}

// Ends the connection with a reset, as a client that is gone for good.
void reset(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

TEST(ServerLimits, QueueHoldsExactlyItsBoundAndRefusesTheNext) {
  static HeldServer* server = new HeldServer;  // its threads outlive the test
  int running = postHeld(server->port);
  ASSERT_TRUE(eventually([] { return server->gate.started == 1; }));
  std::vector<int> waiting{postHeld(server->port), postHeld(server->port)};
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 2; }));
  // The queue is exactly full, and nothing in it is stale: the next is
  // refused while the gate is still shut.
  int extra = postHeld(server->port);
  std::string got = ReadUntil(extra, "\r\n\r\n", 30s);
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_EQ(server->gate.runs, 0);
  server->gate.Open();
  for (int fd : {running, waiting[0], waiting[1]})
    EXPECT_EQ(ReadUntil(fd, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(server->gate.runs, 3);
  for (int fd : {running, waiting[0], waiting[1], extra}) ::close(fd);
}

// A newcomer from a lighter client takes the place of the busiest
// client's newest job, which is answered 503 on its own loop (the
// connections alternate between the two). Then only that client's next
// request on the connection waits out the Retry-After, not another's.
TEST(ServerLimits, DisplacedJobIsAnswered503AndOnlyItsClientPauses) {
  static HeldServer* server = new HeldServer(size_t{32} * 1024 * 1024, 2);
  int running = postHeld(server->port);
  ASSERT_TRUE(eventually([] { return server->gate.started == 1; }));
  int first = postHeld(server->port, "6.6.6.6, 203.0.113.1");
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 1; }));
  int displaced = postHeld(server->port, "203.0.113.1");
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 2; }));
  int newcomer = postHeld(server->port, "203.0.113.2");
  std::string got = ReadUntil(displaced, "\r\n\r\n", 30s);
  auto refused = Clock::now();
  EXPECT_EQ(got.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_EQ(server->gate.runs, 0);
  EXPECT_EQ(web::Waiting(*server->workers), 2u);

  SendAll(displaced, "GET / HTTP/1.1\r\nHost: x\r\n" + forwardedFor("203.0.113.2") + "\r\n");
  EXPECT_NE(ReadUntil(displaced, "home", 800ms).find("HTTP/1.1 200 OK"), std::string::npos)
      << "another client's request waited out the pause";
  SendAll(displaced, "GET / HTTP/1.1\r\nHost: x\r\n" + forwardedFor("203.0.113.1") + "\r\n");
  EXPECT_NE(ReadUntil(displaced, "home", 3s).find("HTTP/1.1 200 OK"), std::string::npos);
  // Loose, as `refused` is when the 503 was read, which load delays.
  EXPECT_GE(Clock::now() - refused, 500ms);

  server->gate.Open();
  for (int fd : {running, first, newcomer})
    EXPECT_EQ(ReadUntil(fd, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(server->gate.runs, 3);
  for (int fd : {running, first, displaced, newcomer}) ::close(fd);
  EXPECT_TRUE(eventually([] {
    return server->counters.sessions == 0 && server->counters.connections == 0 &&
           server->counters.buffered == 0;
  }));
}

// A reset while the job waits drops it; a half-close (FIN after the whole
// request) is a client that still reads, and gets its answer.
TEST(ServerLimits, JobOfAResetClientIsDroppedAndAHalfClosedOneIsAnswered) {
  static HeldServer* server = new HeldServer;
  int running = postHeld(server->port);
  ASSERT_TRUE(eventually([] { return server->gate.started == 1; }));
  int gone = postHeld(server->port);
  int halfClosed = postHeld(server->port);
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 2; }));
  ASSERT_EQ(::shutdown(halfClosed, SHUT_WR), 0);
  reset(gone);
  // The server has closed the reset one before its job's turn comes.
  ASSERT_TRUE(eventually([] { return server->counters.connections == 2; }));
  server->gate.Open();
  EXPECT_EQ(ReadUntil(running, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  bool closed = false;
  std::string got = ReadUntil(halfClosed, "held", 30s, &closed);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // The jobs run in order: once a later one is answered, the dropped one
  // had its turn.
  int after = postHeld(server->port);
  EXPECT_EQ(ReadUntil(after, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(server->gate.runs, 3);
  for (int fd : {running, halfClosed, after}) ::close(fd);
  EXPECT_TRUE(eventually([] {
    return server->counters.sessions == 0 && server->counters.connections == 0 &&
           server->counters.buffered == 0;
  }));
}

// Whole requests waiting for their jobs are shed for room only once
// nothing else frees enough, the newest first, and each is answered 503
// with Retry-After, never closed unanswered; a job that has begun
// finishes, and one still queued is taken back, never run.
TEST(ServerLimits, ShedWholeRequestsAreAnswered503AndABegunJobFinishes) {
  static HeldServer* server = new HeldServer(size_t{100} * 1024);
  const std::string body(32'000, 'b');
  const std::string post = "POST /held HTTP/1.1\r\nHost: x\r\nContent-Length: 32000\r\n\r\n" + body;
  std::vector<int> whole;
  for (int i = 0; i < 3; ++i) {  // one runs, two wait: the queue is full
    whole.push_back(Connect(server->port));
    SendAll(whole.back(), post);
    ASSERT_TRUE(eventually([&] { return server->counters.buffered >= (i + 1) * size_t{32'000}; }));
    // The first job must have begun, or the third would find the queue full.
    if (i == 0) {
      ASSERT_TRUE(eventually([] { return server->gate.started == 1; }));
    }
  }
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 2; }));
  EXPECT_GE(server->counters.whole, size_t{96'000});
  // A browser's head that outgrows the inbox (read into 8 KiB) needs room
  // only the whole requests hold.
  int later = Connect(server->port);
  SendAll(later, "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(6'000, 'a'));
  std::string shed;
  EXPECT_TRUE(closedWithin(whole[2], 30s, &shed)) << "the newest whole request was kept";
  EXPECT_EQ(shed.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << shed;
  EXPECT_NE(shed.find("Retry-After: 1\r\n"), std::string::npos) << shed;
  EXPECT_EQ(web::Waiting(*server->workers), 1u);  // taken back from the queue
  SendAll(later, "\r\n\r\n");
  EXPECT_EQ(ReadUntil(later, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (int fd : {whole[0], whole[1]}) EXPECT_FALSE(closedWithin(fd, 1ms)) << "shed in vain";
  server->gate.Open();
  for (int fd : {whole[0], whole[1]})
    EXPECT_EQ(ReadUntil(fd, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(server->gate.runs, 2);
  for (int fd : whole) ::close(fd);
  ::close(later);
  EXPECT_TRUE(eventually([] {
    return server->counters.connections == 0 && server->counters.buffered == 0 &&
           server->counters.whole == 0;
  }));
}

// Bodies count against the budget as heads do: unfinished ones past it
// shed the oldest, and every byte is given back once they are gone.
TEST(ServerLimits, UnfinishedBodiesAreCountedAndTheOldestShed) {
  static web::Router router;
  web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
  static auto workers = web::StartWorkerPool({.threads = 1});
  static web::ServerCounters counters;
  web::ServerOptions options;
  options.limits.bufferBudget = size_t{200} * 1024;
  options.counters = &counters;
  int port = StartServer(options, router, workers);
  // Each holds 50 KB of a 60 KB body: four of them are more than the budget.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(Connect(port));
    SendAll(fds.back(), head + std::string(50'000, 'a'));
    size_t want = std::min<size_t>(i + 1, 3) * 50'000;
    ASSERT_TRUE(eventually([&] { return counters.buffered >= want; })) << counters.buffered;
  }
  EXPECT_TRUE(closedWithin(fds[0], 30s)) << "the oldest body was not shed";
  SendAll(fds[3], std::string(10'000, 'a'));
  EXPECT_NE(ReadUntil(fds[3], "home", 30s).find("HTTP/1.1 200 OK"), std::string::npos);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([] { return counters.connections == 0 && counters.buffered == 0; }))
      << counters.connections << " connections, " << counters.buffered << " bytes";
}

// A long run of pipelined requests in one write is answered whole and in
// order, whether each answer leaves at once or waits for a client that
// reads slower than it asks (late, through a small receive buffer).
TEST(ServerLimits, LongPipelineIsAnsweredWholeAndInOrder) {
  constexpr int kRequests = 3000;
  auto tag = [](int i) {  // what /echo answers to request i
    std::string t = "<";
    t += std::to_string(i);
    t += '>';
    return t;
  };
  int fd = Connect(serverPort());
  int small = 16384;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string all;
  for (int i = 0; i < kRequests; ++i)
    all += "GET /echo?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::thread sender([&] { SendAll(fd, all); });
  std::this_thread::sleep_for(100ms);  // the answers fill both buffers meanwhile
  std::string got = ReadUntil(fd, tag(kRequests - 1), 20s);
  sender.join();
  size_t at = 0;
  for (int i = 0; i < kRequests; ++i) {
    size_t found = got.find(tag(i), at);
    ASSERT_NE(found, std::string::npos) << "answer " << i << " missing or out of order";
    at = found;
  }
  size_t answers = 0;
  for (size_t p = got.find("HTTP/1.1 "); p != std::string::npos; p = got.find("HTTP/1.1 ", p + 1))
    ++answers;
  EXPECT_EQ(answers, size_t{kRequests});  // none repeated, none cut short
  ::close(fd);
}

// A server of its own on a free port, with `limits` and `ioThreads`; the
// tests below each start one so that the longest-idle order and the
// connection counts are their own.
struct CapServer {
  web::Router router;
  std::shared_ptr<web::WorkerPool> workers = web::StartWorkerPool({.threads = 1});
  int port = 0;

  CapServer(web::ServerLimits limits, size_t ioThreads = 1) {
    web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
    web::AddRoute(&router, "/login", [](web::Response& res, const web::Request&) {
      web::Redirect(res, "/");
    }, always);
    web::ServerOptions options;
    options.ioThreads = ioThreads;
    options.limits = limits;
    port = StartServer(options, router, workers);
  }
};

// Connections opened one after another, each seen by the server (and so
// idle in that order) before the next.
std::vector<int> openIdle(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    fds.push_back(Connect(port));
    std::this_thread::sleep_for(20ms);
  }
  return fds;
}

const std::string kSignIn = "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// Past the cap a newcomer takes the place of the longest-idle connection,
// so one client's idle connections can't keep everyone out; only when
// none is idle is it closed at once.
TEST(ServerLimits, PastTheCapTheLongestIdleMakesWayElseTheNewcomerIsClosed) {
  static CapServer* server = new CapServer({.maxConnections = 3});
  std::vector<int> held = openIdle(server->port, 3);
  int newcomer = Connect(server->port);
  EXPECT_TRUE(closedWithin(held[0], 2s)) << "the longest-idle connection was kept";
  SendAll(newcomer, kSignIn);
  EXPECT_EQ(ReadUntil(newcomer, "\r\n\r\n", 30s).rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
  for (int fd : {held[1], held[2]}) EXPECT_FALSE(closedWithin(fd, 0ms));
  // Each now holds part of a request: none is idle.
  for (int fd : {held[1], held[2], newcomer}) SendAll(fd, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  int extra = Connect(server->port);
  EXPECT_TRUE(closedWithin(extra, 1s));
  for (int fd : {held[1], held[2], newcomer}) EXPECT_FALSE(closedWithin(fd, 0ms));
  for (int fd : held) ::close(fd);
  ::close(newcomer);
  ::close(extra);
}

// Idle connections are held within their own bound, well below the cap:
// past it the longest-idle one goes, and a fresh sign-in is answered.
TEST(ServerLimits, IdleConnectionsPastTheirBoundCloseTheLongestIdle) {
  // A bound of 8 over two loops: four each, which the eight below fill.
  static CapServer* server = new CapServer({.maxIdleConnections = 8}, 2);
  std::vector<int> idle = openIdle(server->port, 8);  // four on each loop
  int signIn = Connect(server->port);  // on the first loop, with idle[0], [2], [4], [6]
  EXPECT_TRUE(closedWithin(idle[0], 2s)) << "the longest-idle connection was kept";
  SendAll(signIn, kSignIn);
  EXPECT_EQ(ReadUntil(signIn, "\r\n\r\n", 30s).rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedWithin(idle[i], 0ms)) << i;
  for (int fd : idle) ::close(fd);
  ::close(signIn);
}

// The idle bound is shared between the I/O threads, not given whole to
// each: twelve idle connections dealt in turn to two threads under a
// bound of six leave three on each, the longest idle on each closed.
TEST(ServerLimits, IdleBoundIsSharedBetweenTheThreads) {
  static CapServer* server = new CapServer({.maxIdleConnections = 6}, 2);
  std::vector<int> idle = openIdle(server->port, 12);
  // A closed connection reads as an end of stream; an open one as nothing.
  auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  };
  for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(closedWithin(idle[i], 2s)) << i << " was kept";
  std::this_thread::sleep_for(100ms);  // any close past the bound has arrived too
  for (size_t i = 6; i < idle.size(); ++i) EXPECT_FALSE(closed(idle[i])) << i << " was closed";
  for (int fd : idle) ::close(fd);
}

// The server in a process of its own (this test binary run again, for
// one test, with WRENFOLD_CHILD_SERVER="port descriptor-limit loops cap"),
// so that a test may lower its descriptor limit, or stop it with SIGSTOP
// while connections queue. A fork of a process with threads may not
// start more.
void serveIfChild() {
  const char* wanted = std::getenv("WRENFOLD_CHILD_SERVER");
  if (wanted == nullptr) return;
  unsigned long port = 0, fdLimit = 0, loops = 1, cap = 0;
  std::istringstream fields(wanted);
  if (!(fields >> port >> fdLimit >> loops >> cap)) ::_exit(2);
  if (fdLimit != 0) {
    rlimit limit{fdLimit, fdLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
  }
  static web::Router router;
  web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
  auto workers = web::StartWorkerPool({.threads = 1});
  web::ServerOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  options.ioThreads = loops;
  options.limits.maxConnections = cap;
  (void)web::Serve(options, router, *workers);
  ::_exit(4);
}

pid_t spawnServer(const std::string& test, int port, size_t fdLimit, size_t loops, size_t cap) {
  std::string filter = "--gtest_filter=ServerLimits." + test;
  std::string env = "WRENFOLD_CHILD_SERVER=" + std::to_string(port) + " " + std::to_string(fdLimit) +
                    " " + std::to_string(loops) + " " + std::to_string(cap);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>("unit_tests"), filter.data(), nullptr};
  pid_t child = 0;
  EXPECT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
  return child;
}

void endServer(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Each I/O thread's event loop holds descriptors of its own, so the
// connection cap leaves room for them: with many loops, a connection
// past the cap still gets a descriptor from accept, and is closed at once
// rather than left waiting in the backlog.
TEST(ServerLimits, ConnectionCapLeavesRoomForEveryLoop) {
  EXPECT_EQ(web::ConnectionCap(600, 1), 600u - 67);
  EXPECT_EQ(web::ConnectionCap(600, 40), 600u - 184);
  EXPECT_EQ(web::ConnectionCap(300, 64), 150u);  // too few to keep the reserve: half

  constexpr size_t kLimit = 400, kLoops = 40;
  serveIfChild();
  int port = FreePort();
  pid_t child = spawnServer("ConnectionCapLeavesRoomForEveryLoop", port, kLimit, kLoops, 0);
  size_t cap = web::ConnectionCap(kLimit, kLoops);
  std::vector<int> held;
  for (size_t i = 0; i < cap; ++i) {
    held.push_back(Connect(port));
    ASSERT_GE(held.back(), 0);
  }
  // Every one of them is served (so accepted), on every loop, and then
  // holds part of a request, so that none is idle to make way.
  for (int fd : held) SendAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  size_t answered = 0;
  for (int fd : held) answered += ReadUntil(fd, "home", 30s).find("HTTP/1.1 200") == 0;
  EXPECT_EQ(answered, cap);
  for (int fd : held) SendAll(fd, "GET / HTTP/1.1\r\n");
  std::this_thread::sleep_for(100ms);
  int extra = Connect(port);
  EXPECT_TRUE(closedWithin(extra, 30s)) << "the connection past the cap was left waiting";
  ::close(extra);
  for (int fd : held) ::close(fd);
  endServer(child);
}

// A burst queued at once is taken in batches; the cap holds for every
// connection of a batch, not once per batch.
TEST(ServerLimits, QueuedBurstPastTheCapIsHeldToTheCap) {
  constexpr size_t kCap = 10, kBurst = 40;
  serveIfChild();
  int port = FreePort();
  pid_t child = spawnServer("QueuedBurstPastTheCapIsHeldToTheCap", port, 0, 1, kCap);
  ::close(Connect(port));  // listening
  std::this_thread::sleep_for(100ms);
  ::kill(child, SIGSTOP);  // the burst waits in the listener's queue meanwhile
  std::vector<int> fds;
  for (size_t i = 0; i < kBurst; ++i) {
    fds.push_back(Connect(port));
    SendAll(fds.back(), "GET / HTTP/1.1\r\n");  // busy, so none makes way for another
  }
  ::kill(child, SIGCONT);
  std::vector<pollfd> waits;
  waits.reserve(fds.size());
  for (int fd : fds) waits.push_back(pollfd{fd, POLLIN, 0});
  size_t closed = 0;
  for (auto end = Clock::now() + 3s; Clock::now() < end && closed < kBurst - kCap;) {
    ::poll(waits.data(), waits.size(), 50);
    for (pollfd& w : waits) {
      if (w.fd >= 0 && w.revents != 0) {
        ++closed;
        w.fd = -1;
      }
    }
  }
  std::this_thread::sleep_for(200ms);  // any further close would show now
  ::poll(waits.data(), waits.size(), 0);
  for (pollfd& w : waits) closed += w.fd >= 0 && w.revents != 0;
  EXPECT_EQ(closed, kBurst - kCap);
  for (int fd : fds) ::close(fd);
  endServer(child);
}

}  // namespace
