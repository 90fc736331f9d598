// The buffer budget under clients that never read, and the faults it
// has let through before: shares that must add up to the budget on every
// loop, connections spread over the loops, waiters woken first fit in
// order of arrival, large bodies that wait rather than shed each other,
// answers larger than the socket takes, and bytes read behind a request
// that outgrew the inbox.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/test_server.h"

namespace {

using namespace testing_server;

bool always(const web::Request&) { return true; }

// Bounded polls for what the server does in its own time. The bounds are
// generous because the pool runs at nice 10: on a machine full of other
// work (the tests at once, under emulation) its turn can take seconds.
template <typename F>
bool eventually(F done) {
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(2ms))
    if (done()) return true;
  return done();
}

// Neither closed nor sent anything by the server, as of now.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

// A head of exactly `bytes`, ending in its blank line unless `unfinished`.
std::string head(const std::string& start, size_t bytes, bool unfinished = false) {
  std::string h = start + "X-Pad: ";
  size_t end = unfinished ? 0 : 4;
  h.append(bytes - h.size() - end, 'p');
  if (!unfinished) h += "\r\n\r\n";
  return h;
}

int connectWithReceiveBuffer(int port, int bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Jobs that each wait for their own gate, so that a test frees the room
// their whole requests hold one at a time.
struct Gates {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, bool> open;
  std::atomic<int> started{0};

  void Open(const std::string& key) {
    std::lock_guard lock(mutex);
    open[key] = true;
    changed.notify_all();
  }
  void Pass(const std::string& key) {
    ++started;
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return open[key]; });
  }
};

// A server of its own, so that its counters and its dealing of
// connections to loops start from nothing.
struct BudgetServer {
  web::Router router;
  std::shared_ptr<web::WorkerPool> workers = web::StartWorkerPool({.threads = 2});
  Gates gates;
  web::ServerCounters counters;
  // Larger than any socket's send buffer takes in a few answers, so that a
  // client that never reads stops the server writing after the first few.
  std::shared_ptr<const std::string> page = std::make_shared<const std::string>(1 << 20, 'g');
  int port = 0;

  BudgetServer(size_t budget, size_t ioThreads) {
    web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
    web::AddRoute(&router, "/page", [this](web::Response& res, const web::Request&) {
      res.sharedBody = page;
    });
    web::AddRoute(&router, "/echo", [](web::Response& res, const web::Request& req) {
      res.body = "<" + req.query + ">";
    });
    // Six million bytes, each telling its place, so a repeat or a gap shows.
    web::AddRoute(&router, "/big", [](web::Response& res, const web::Request&) {
      res.body = bigBody();
    });
    web::AddRoute(&router, "/login", [](web::Response& res, const web::Request&) {
      web::Redirect(res, "/");
    }, always);
    web::AddRoute(&router, "/held", [this](web::Response& res, const web::Request& req) {
      gates.Pass(req.query);
      res.body = "held";
    }, always);
    web::ServerOptions options;
    options.ioThreads = ioThreads;
    options.counters = &counters;
    options.limits.bufferBudget = budget;
    options.limits.bodyLimit = budget;
    port = StartServer(options, router, workers);
    ::close(Connect(port));  // listening
    eventually([this] { return counters.connections == 0; });
  }

  static std::string bigBody() {
    std::string body;
    body.reserve(6'000'000);
    for (int i = 0; body.size() < 6'000'000; ++i) body += std::to_string(i) + ',';
    return body;
  }
};

// Pipeliners that never read their answers hold what they read beyond the
// request being answered: that read-ahead is given back (they are closed)
// when sign-ins with heads over the inbox need room, before any connection
// whose request is unfinished, so that every sign-in is answered.
TEST(ServerBudget, ClientsThatNeverReadCanNotKeepSignInsOut) {
  constexpr size_t kBudget = size_t{256} * 1024;
  static BudgetServer* server = new BudgetServer(kBudget, 1);
  // A 20 KB head, then 400 pipelined requests (12.8 KB) whose answers fill
  // the socket within a few: the head is read in pieces that end 12.7 KB
  // past it, and each such connection keeps nearly all of that read-ahead
  // behind the first request, whatever the kernel's buffers take. Six of
  // them hold under a third of the share, and never, even while reading
  // their heads, all of it, so that none sheds another.
  constexpr size_t kPipeliners = 6;
  std::string pipeline = head("GET /page HTTP/1.1\r\nHost: x\r\n", 20'000);
  for (int i = 0; i < 400; ++i) pipeline += "GET /page HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> pipeliners;
  for (size_t i = 0; i < kPipeliners; ++i) {
    pipeliners.push_back(connectWithReceiveBuffer(server->port, 4096));
    SendAll(pipeliners.back(), pipeline);
  }
  // Settled: each has filled its socket and holds its read-ahead.
  size_t last = 0;
  ASSERT_TRUE(eventually([&] {
    size_t now = server->counters.buffered;
    bool same = now == last;
    last = now;
    if (!same) std::this_thread::sleep_for(100ms);
    return same && now >= kPipeliners * 12'000;
  })) << server->counters.buffered;
  ASSERT_EQ(server->counters.connections, kPipeliners);
  // Part of a head, older than the sign-ins: it must outlive the read-ahead.
  int unfinished = Connect(server->port);
  SendAll(unfinished, head("GET / HTTP/1.1\r\nHost: x\r\n", 3000, true));
  std::this_thread::sleep_for(50ms);
  // A whole request takes the rest of the share but for under 2 KiB, so
  // that a sign-in needs some of what the others hold.
  size_t fill = kBudget - server->counters.buffered - 1000 - 1;
  int filler = Connect(server->port);
  SendAll(filler, "POST /held?fill HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(fill) + "\r\n\r\n" + std::string(fill, 'b'));
  ASSERT_TRUE(eventually([] { return server->gates.started == 1; }));
  ASSERT_GT(server->counters.buffered + 2049, kBudget);
  const std::string signIn =
      head("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n", 2048);
  for (int i = 0; i < 10; ++i) {
    int fd = Connect(server->port);
    SendAll(fd, signIn);
    std::string got = ReadUntil(fd, "\r\n\r\n", 10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 303 See Other\r\n", 0), 0u) << "sign-in " << i << ": " << got;
    ::close(fd);
  }
  EXPECT_TRUE(stillOpen(unfinished)) << "an unfinished request was shed before read-ahead";
  SendAll(unfinished, "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadUntil(unfinished, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(unfinished);
  server->gates.Open("fill");
  EXPECT_EQ(ReadUntil(filler, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  ::close(filler);
  for (int fd : pipeliners) ::close(fd);
  EXPECT_TRUE(eventually([] {
    return server->counters.connections == 0 && server->counters.buffered == 0;
  }));
}

// Each loop holds its own share and no more, so all the loops together
// hold the budget at most, however the connections press on each.
TEST(ServerBudget, SharesOfSeveralLoopsAddUpToTheBudget) {
  constexpr size_t kBudget = size_t{120} * 1024;
  static BudgetServer* server = new BudgetServer(kBudget, 3);
  std::atomic<bool> done{false};
  std::atomic<size_t> most{0};
  std::thread watch([&] {
    while (!done) {
      most = std::max<size_t>(most, server->counters.buffered);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Each holds 16 KB for a 10 KB head, ten on each loop: the budget
  // could hold about seven of them.
  std::vector<int> fds;
  for (int i = 0; i < 30; ++i) {
    fds.push_back(Connect(server->port));
    SendAll(fds.back(), head("GET / HTTP/1.1\r\nHost: x\r\n", 10'000, true));
  }
  std::this_thread::sleep_for(500ms);  // all read, and the shedding done
  done = true;
  watch.join();
  EXPECT_LE(most, kBudget);
  EXPECT_GE(most, kBudget / 2);
  for (int fd : fds) ::close(fd);
}

// Connections are dealt to the loops in turn: six that each hold a third
// of a share all fit, two on each loop, where one loop could hold two.
TEST(ServerBudget, ConnectionsAreSpreadOverTheLoops) {
  constexpr size_t kBudget = size_t{120} * 1024;  // a share of 40 KiB on each of 3
  static BudgetServer* server = new BudgetServer(kBudget, 3);
  std::vector<int> fds;
  for (int i = 0; i < 6; ++i) {
    fds.push_back(Connect(server->port));
    SendAll(fds.back(), head("GET / HTTP/1.1\r\nHost: x\r\n", 10'000, true));
    ASSERT_TRUE(eventually([&] { return server->counters.buffered >= (i + 1) * size_t{16'384}; }))
        << "connection " << i << ": " << server->counters.buffered;
  }
  for (int fd : fds) {
    SendAll(fd, "\r\nConnection: close\r\n\r\n");
    std::string got = ReadUntil(fd, "home", 30s);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    ::close(fd);
  }
}

// An answer far larger than the socket takes at once, read late: what
// arrives is that answer, once, every byte in its place.
TEST(ServerBudget, AnswerLargerThanTheSocketTakesArrivesWholeWhenReadLate) {
  static BudgetServer* server = new BudgetServer(size_t{1} << 20, 1);
  int fd = connectWithReceiveBuffer(server->port, 16384);
  SendAll(fd, "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // both buffers fill; the rest waits on the loop
  bool closed = false;
  std::string got = ReadUntil(fd, "", 20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(got, "HTTP/1.1 "), 1u);
  size_t body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(got.compare(body + 4, std::string::npos, BudgetServer::bigBody()) == 0)
      << got.size() - body - 4 << " bytes of body";
  ::close(fd);
}

// A request that outgrows the inbox is read in pieces; what came behind
// it is the next requests, kept and answered in order.
TEST(ServerBudget, RequestsPipelinedBehindOneOverTheInboxAreAnswered) {
  static BudgetServer* server = new BudgetServer(size_t{1} << 20, 1);
  for (size_t size : {size_t{1500}, size_t{3000}, size_t{20'000}}) {
    SCOPED_TRACE(size);
    int fd = Connect(server->port);
    SendAll(fd, head("GET /echo?1 HTTP/1.1\r\nHost: x\r\n", size) +
                    "GET /echo?2 HTTP/1.1\r\nHost: x\r\n\r\n"
                    "GET /echo?3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = ReadUntil(fd, "<3>", 30s);
    EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 3u) << got;
    size_t one = got.find("<1>"), two = got.find("<2>"), three = got.find("<3>");
    EXPECT_TRUE(one < two && two < three && three != std::string::npos) << got;
    ::close(fd);
  }
}

// Connections waiting for room are woken first fit in order of arrival:
// a large need doesn't hold back the smaller ones behind it, and of two
// alike the earlier goes first.
TEST(ServerBudget, WaitersAreWokenFirstFitInOrderOfArrival) {
  constexpr size_t kBudget = size_t{96} * 1024;
  static auto* gates = new Gates;
  static web::Router router;
  web::AddRoute(&router, "/", [](web::Response& res, const web::Request&) { res.body = "home"; });
  web::AddRoute(&router, "/held", [](web::Response& res, const web::Request& req) {
    gates->Pass(req.query);
    res.body = "held";
  }, always);
  static auto workers =
      web::StartWorkerPool({.threads = 2, .maxQueued = 8, .maxWait = std::chrono::minutes(10)});
  static web::ServerCounters counters;
  web::ServerOptions options;
  options.counters = &counters;
  options.limits.bufferBudget = kBudget;
  options.limits.bodyLimit = 2 * kBudget;
  int port = StartServer(options, router, workers);
  auto post = [&](const std::string& key, size_t body, const std::string& from = "") {
    int fd = Connect(port);
    SendAll(fd, "POST /held?" + key + " HTTP/1.1\r\nHost: x\r\n" +
                    (from.empty() ? "" : "X-Forwarded-For: " + from + "\r\n") +
                    "Content-Length: " + std::to_string(body) + "\r\n\r\n" +
                    std::string(body, 'b'));
    return fd;
  };
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";

  // Whole requests hold the share but for 1,000 bytes; both have begun,
  // so neither can be shed.
  int small = post("small", 3'000);
  ASSERT_TRUE(eventually([] { return gates->started == 1; }));
  int rest = post("rest", kBudget - 1000 - counters.buffered - 1, "10.0.0.9");
  ASSERT_TRUE(eventually([] { return gates->started == 2; }));
  ASSERT_EQ(counters.buffered, kBudget - 1000);

  // The first waiter, a body of 30,000 bytes, needs its room whole.
  int large = Connect(port);
  SendAll(large, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n");
  ASSERT_TRUE(eventually([] { return counters.waiting == 1; }));
  int second = Connect(port);  // part of a head over the inbox
  SendAll(second, head(start, 1500, true));
  ASSERT_TRUE(eventually([] { return counters.waiting == 2; }));
  int third = Connect(port);  // a whole request over the inbox
  SendAll(third, head(start, 1500));
  ASSERT_TRUE(eventually([] { return counters.waiting == 3; }));

  // Room for one small waiter (4,001 bytes, where each asks for 2,049):
  // the second, not the large first nor the third.
  gates->Open("small");
  EXPECT_EQ(ReadUntil(small, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(eventually([] { return counters.waiting == 2; }));
  EXPECT_EQ(ReadUntil(third, "home", 300ms), "");
  // The second, done, gives its room to the third.
  SendAll(second, "\r\n\r\n");
  EXPECT_EQ(ReadUntil(second, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(ReadUntil(third, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(counters.waiting, 1u);
  EXPECT_EQ(ReadUntil(large, "home", 0ms), "");
  // And the large one has its room once the rest frees.
  gates->Open("rest");
  EXPECT_EQ(ReadUntil(rest, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  SendAll(large, std::string(30'000, 'b'));
  EXPECT_EQ(ReadUntil(large, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (int fd : {large, small, rest, second, third}) ::close(fd);
  EXPECT_TRUE(eventually([] { return counters.connections == 0 && counters.buffered == 0; }));
}

// A large body doesn't take the room of another still arriving: it waits,
// unread, and has its room once the first is done. (Shedding the first
// would free nothing in the end: a crowd of them would shed each other
// and none be answered.)
TEST(ServerBudget, LargeBodyWaitsForAnotherStillArrivingRatherThanShedIt) {
  constexpr size_t kBudget = size_t{100} * 1024;
  static BudgetServer* server = new BudgetServer(kBudget, 1);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n";
  int first = Connect(server->port);
  SendAll(first, head + std::string(30'000, 'a'));
  ASSERT_TRUE(eventually([] { return server->counters.buffered >= 60'000; }));
  int second = Connect(server->port);
  SendAll(second, head + std::string(30'000, 'b'));
  ASSERT_TRUE(eventually([] { return server->counters.waiting == 1; }));
  EXPECT_TRUE(stillOpen(first));
  SendAll(first, std::string(30'000, 'a'));
  EXPECT_EQ(ReadUntil(first, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  SendAll(second, std::string(30'000, 'b'));
  EXPECT_EQ(ReadUntil(second, "home", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (int fd : {first, second}) ::close(fd);
  EXPECT_TRUE(eventually([] {
    return server->counters.connections == 0 && server->counters.buffered == 0;
  }));
}

// Whole requests count per client: when a sign-in needs room they hold,
// the client holding the most of them gives it, its newest answered 503,
// not the newest whole request of all; and a client holding whole
// requests never sheds a browser's sign-in still being read. All of it
// is given back once they have gone.
TEST(ServerBudget, TheClientHoldingMostWholeRequestsGivesWayToAnothersSignIn) {
  constexpr size_t kBudget = size_t{256} * 1024;
  static BudgetServer* server = new BudgetServer(kBudget, 1);
  auto post = [](const std::string& from, const std::string& key, size_t body) {
    int fd = Connect(server->port);
    SendAll(fd, "POST /held?" + key + " HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + from +
                    "\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
                    std::string(body, 'b'));
    return fd;
  };
  auto held = [](size_t bytes) {
    return eventually([=] { return server->counters.buffered >= bytes; });
  };
  const std::string many = "10.0.0.1", few = "10.0.0.3";
  // Ten of one client's, two of them begun (the pool has two threads)...
  std::vector<int> mine;
  for (int i = 0; i < 10; ++i) {
    mine.push_back(post(many, "a", 20'000));
    ASSERT_TRUE(held((i + 1) * size_t{20'001}));
  }
  ASSERT_TRUE(eventually([] { return server->gates.started == 2; }));
  // ...its last filling the share but for 11,001 bytes, then another
  // client's one whole request, newer than any of them: room for 1,000.
  size_t fill = kBudget - server->counters.buffered - 10'001 - 1000 - 1;
  int newestOfMine = post(many, "a", fill);
  ASSERT_TRUE(held(kBudget - 10'001 - 1000));
  int theirs = post(few, "c", 10'000);
  ASSERT_TRUE(held(kBudget - 1000));
  ASSERT_EQ(web::Waiting(*server->workers), 10u);
  EXPECT_EQ(server->counters.whole, kBudget - 1000);
  // A browser's sign-in from a third client: its 2 KiB head takes the
  // room of the first client's newest.
  const std::string signIn =
      head("POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.2\r\nContent-Length: 0\r\n",
           2048);
  int browser = Connect(server->port);
  SendAll(browser, signIn);
  std::string shed;
  bool closed = false;
  shed = ReadUntil(newestOfMine, "", 30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(shed.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << shed;
  EXPECT_NE(shed.find("Retry-After: 1\r\n"), std::string::npos) << shed;
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 10; }))  // one out, one in
      << web::Waiting(*server->workers);
  // A second browser's head, still arriving, then a body of the first
  // client's that takes it past the share: that body waits for room,
  // unread, rather than shed the sign-in (the oldest unfinished request,
  // and all there is to shed).
  int second = Connect(server->port);
  const std::string secondSignIn =
      head("POST /login HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.4\r\nContent-Length: 0\r\n",
           1500);
  SendAll(second, secondSignIn.substr(0, 1400));
  ASSERT_TRUE(held(server->counters.whole + 2049));
  int past = post(many, "a", kBudget - server->counters.buffered + 500);
  ASSERT_TRUE(eventually([] { return server->counters.waiting == 1; }));
  EXPECT_TRUE(stillOpen(past));
  SendAll(second, secondSignIn.substr(1400));
  // The sign-in, whole, holds less than its head did: the body has room.
  ASSERT_TRUE(eventually([] { return web::Waiting(*server->workers) == 12; }))
      << web::Waiting(*server->workers) << " queued, " << server->counters.waiting << " waiting";
  server->gates.Open("a");
  server->gates.Open("c");
  for (int fd : {browser, second})
    EXPECT_EQ(ReadUntil(fd, "\r\n\r\n", 30s).rfind("HTTP/1.1 303 See Other\r\n", 0), 0u);
  for (int fd : mine) EXPECT_EQ(ReadUntil(fd, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(ReadUntil(theirs, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(ReadUntil(past, "held", 30s).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  for (int fd : mine) ::close(fd);
  for (int fd : {newestOfMine, theirs, browser, second, past}) ::close(fd);
  EXPECT_TRUE(eventually([] {
    return server->counters.connections == 0 && server->counters.buffered == 0 &&
           server->counters.whole == 0;
  })) << server->counters.connections << " connections, " << server->counters.buffered
      << " bytes, " << server->counters.whole << " whole";
}

}  // namespace
