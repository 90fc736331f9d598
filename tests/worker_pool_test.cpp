// The worker pool's admission, turn order and replacement, on pools held
// with a latch and a clock the test moves; known owners and the threads'
// priorities; then the race of 50 setups on a real server beside a busy
// thread, whose pool must take them all.
#include "web/worker_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "handlers/auth.h"
#include "tests/test_server.h"

namespace {

using namespace testing_server;

// A clock that moves only when a test moves it.
std::atomic<int64_t> fakeNanos{1'000'000'000};
Clock::time_point fakeNow() { return Clock::time_point(std::chrono::nanoseconds(fakeNanos.load())); }

template <typename F>
bool eventually(F done) {
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(1ms))
    if (done()) return true;
  return done();
}

web::ClientKey client(uint64_t n) { return {0, n}; }

// Holds the pool's threads until opened, and records which jobs ran, in
// order, and which were told they expired.
struct Held {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> holding{0};
  std::vector<std::string> ran;
  std::vector<std::string> expired;

  web::Job latch() {
    return [this](bool) {
      ++holding;
      std::unique_lock lock(mutex);
      opened.wait(lock, [this] { return open; });
    };
  }
  web::Job job(const std::string& name) {
    return [this, name](bool late) {
      std::lock_guard lock(mutex);
      (late ? expired : ran).push_back(name);
    };
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  size_t Ran() {
    std::lock_guard lock(mutex);
    return ran.size();
  }
};

// The pool's threads may still hold a latch after the test: kept for good.
Held& newHeld() {
  static auto* all = new std::deque<Held>;  // never destroyed, not even at exit
  return all->emplace_back();
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += (all.empty() ? "" : " ") + n;
  return all;
}

// Starts a pool whose threads are all held by latches.
std::shared_ptr<web::WorkerPool> heldPool(Held& held, web::PoolOptions options) {
  auto pool = web::StartWorkerPool(options);
  for (size_t i = 0; i < options.threads; ++i) EXPECT_TRUE(web::TryPost(*pool, client(99), held.latch()));
  EXPECT_TRUE(eventually([&] { return held.holding == static_cast<int>(options.threads); }));
  return pool;
}

// IPv4 clients take turns alone; IPv6 ones as their /56, then by /64
// within it: x and y are two /64s of one household, z another's. A new
// network goes ahead of those that have had their turn.
TEST(WorkerPool, JobsAreTakenInTurnPerNetworkThenClient) {
  Held& held = newHeld();
  auto pool = heldPool(held, {.threads = 1, .maxWait = std::chrono::minutes(10)});
  const web::ClientKey x{0x20010db800000100, 0}, y{0x20010db8000001ff, 0}, z{0x20010db800000200, 0};
  struct Post {
    web::ClientKey from;
    const char* name;
  } posts[] = {{client(1), "a1"}, {client(1), "a2"}, {client(1), "a3"}, {x, "x1"}, {x, "x2"},
               {y, "y1"},         {client(2), "b1"}, {z, "z1"}};
  for (const Post& p : posts) ASSERT_TRUE(web::TryPost(*pool, p.from, held.job(p.name)));
  held.Open();
  ASSERT_TRUE(eventually([&] { return held.Ran() == std::size(posts); }));
  EXPECT_EQ(joined(held.ran), "a1 x1 b1 z1 a2 y1 a3 x2");

  // A network that comes while others wait goes after the new ones and
  // ahead of those that have had a turn: c, posted while a1 runs, comes
  // after b, new too, and before a's second.
  Held& later = newHeld();
  auto second = heldPool(later, {.threads = 1, .maxWait = std::chrono::minutes(10)});
  web::Job postsC = [&later, &second](bool) {
    later.job("a1")(false);
    EXPECT_TRUE(web::TryPost(*second, client('c'), later.job("c1")));
  };
  ASSERT_TRUE(web::TryPost(*second, client('a'), std::move(postsC)));
  for (const char* name : {"a2", "b1", "b2"})
    ASSERT_TRUE(web::TryPost(*second, client(static_cast<uint64_t>(name[0])), later.job(name)));
  later.Open();
  ASSERT_TRUE(eventually([&] { return later.Ran() == 5; }));
  EXPECT_EQ(joined(later.ran), "a1 b1 c1 a2 b2");
}

// When the queue is full, a newcomer takes a place only from a network
// with two or more jobs queued, and more than its own: the newest of the
// busiest (the last of those in turn order), told at once, on the posting
// thread, that it expired. A crowd of single jobs is never pushed out.
TEST(WorkerPool, FullQueueTakesPlacesOnlyFromClientsWithTwoOrMore) {
  struct Case {
    const char* queue;  // one letter a job, its client; the queue holds 4
    char newcomer;
    bool queued;
    const char* expired;
  } cases[] = {
      {"abcd", 'e', false, ""},  // every client at one job: refused at once
      {"abcd", 'a', false, ""},
      {"aabc", 'd', true, "a2"},
      {"aabb", 'c', true, "b2"},  // a tie: the later in turn order
      {"aabb", 'a', false, ""},   // not more than the newcomer's own
      {"aaab", 'b', true, "a3"},
      {"aaaa", 'a', false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.queue) + " + " + c.newcomer);
    Held& held = newHeld();
    auto pool = heldPool(held, {.threads = 1, .maxQueued = 4, .maxWait = std::chrono::minutes(10)});
    std::map<char, int> count;
    for (const char* at = c.queue; *at != '\0'; ++at)
      ASSERT_TRUE(web::TryPost(*pool, client(static_cast<uint64_t>(*at)),
                               held.job(std::string(1, *at) + std::to_string(++count[*at]))));
    EXPECT_EQ(web::TryPost(*pool, client(static_cast<uint64_t>(c.newcomer)), held.job("new")),
              c.queued);
    {
      std::lock_guard lock(held.mutex);
      EXPECT_EQ(joined(held.expired), c.expired);
    }
    EXPECT_EQ(web::Waiting(*pool), 4u);
    held.Open();
    ASSERT_TRUE(eventually([&] { return held.Ran() == 4; }));
  }
}

// A job is queued while the pool can begin it within maxWait: each thread
// gets through one job per mean job time. The mean starts at
// firstEstimate, or what estimateJob says, and follows the jobs' wall time
// on the pool's clock.
TEST(WorkerPool, AdmitsWhatItCanBeginInTime) {
  struct Case {
    size_t threads;
    std::chrono::milliseconds estimate;
    size_t maxQueued;
    size_t admitted;
    std::chrono::nanoseconds (*estimateJob)() = nullptr;
    web::JobKind kind = web::JobKind::Slow;
  } cases[] = {
      {1, 100ms, 256, 10},  // the 10th waits for the running job and 9 more: 1 s
      {2, 100ms, 256, 20},
      {1, 300ms, 256, 3},
      {1, 2000ms, 256, 0},
      {2, 1ms, 5, 5},  // the hard cap
      {1, 100ms, 256, 3, [] { return std::chrono::nanoseconds(300ms); }},
      // Of jobs that only the first does slowly, one counts per thread.
      {1, 300ms, 200, 200, nullptr, web::JobKind::SlowOnce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.estimate.count()) + " ms");
    Held& held = newHeld();
    auto pool = heldPool(held, {.threads = c.threads, .maxQueued = c.maxQueued, .maxWait = 1s,
                                .firstEstimate = c.estimate, .estimateJob = c.estimateJob,
                                .now = fakeNow});
    size_t admitted = 0;
    while (admitted <= c.maxQueued &&
           web::TryPost(*pool, client(1), held.job("j"), nullptr, c.kind))
      ++admitted;
    EXPECT_EQ(admitted, c.admitted);
    held.Open();
    ASSERT_TRUE(eventually([&] { return held.Ran() == admitted; }));
  }

  // A job that takes 900 ms moves the mean from 100 to 200 ms: half as many.
  Held& held = newHeld();
  auto pool = web::StartWorkerPool({.threads = 1, .maxWait = 1s, .firstEstimate = 100ms, .now = fakeNow});
  ASSERT_TRUE(web::TryPost(*pool, client(1), [](bool) { fakeNanos += 900'000'000; }));
  ASSERT_TRUE(web::TryPost(*pool, client(1), held.latch()));  // begins once the mean is updated
  ASSERT_TRUE(eventually([&] { return held.holding == 1; }));
  size_t admitted = 0;
  while (admitted < 100 && web::TryPost(*pool, client(1), held.job("j"))) ++admitted;
  EXPECT_EQ(admitted, 5u);
  // One that waited past maxWait all the same is told so when its turn comes.
  fakeNanos += 1'500'000'000;
  held.Open();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(held.mutex);
    return held.expired.size() == 5;
  }));
  EXPECT_EQ(held.Ran(), 0u);
}

// Jobs that expire skip their work in no time: were they counted, 200 of
// them would make the pool think it hashes in no time and admit a flood.
// (The latches are SlowOnce so that their own long wait isn't counted.)
TEST(WorkerPool, ExpiredJobsLeaveTheMeanAlone) {
  auto pool = web::StartWorkerPool({.threads = 1, .maxWait = 1s, .firstEstimate = 200ms, .now = fakeNow});
  auto latch = [&](Held& held) {
    EXPECT_TRUE(web::TryPost(*pool, client(99), held.latch(), nullptr, web::JobKind::SlowOnce));
    EXPECT_TRUE(eventually([&] { return held.holding == 1; }));
  };
  auto admitted = [&](Held& held) {
    size_t n = 0;
    while (n < 300 && web::TryPost(*pool, client(1), held.job("j"))) ++n;
    return n;
  };
  for (int round = 0; round < 40; ++round) {
    Held& held = newHeld();
    latch(held);
    ASSERT_EQ(admitted(held), 5u) << "round " << round;
    fakeNanos += 2'000'000'000;
    held.Open();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(held.mutex);
      return held.expired.size() == 5;
    }));
  }
  Held& held = newHeld();
  latch(held);
  EXPECT_EQ(admitted(held), 5u);
  held.Open();
}

// The pool's defaults fit the server's: the queued requests, each up to a
// body, within half the buffer budget.
TEST(WorkerPool, DefaultQueueFitsHalfTheBufferBudget) {
  web::PoolOptions pool;
  web::ServerLimits limits;
  EXPECT_LE(pool.maxQueued * limits.bodyLimit, limits.bufferBudget / 2);
  EXPECT_EQ(pool.maxWait, 10s);
}

// The nice value of the thread a job ran on, or -100 when it didn't run.
int niceOfJob(web::WorkerPool& pool, const web::ClientKey& from) {
  auto nice = std::make_shared<std::atomic<int>>(-100);
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (!web::TryPost(pool, from, [nice, done](bool) {
        errno = 0;
        nice->store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
        done->store(true);
      }))
    return -100;
  return eventually([&] { return done->load(); }) ? nice->load() : -100;
}

// A client that proved to be the owner has one job at a time ahead of
// every turn, on the owners' thread at the starting thread's priority when
// the hashing threads are busy; its other jobs take ordinary turns. Known
// for kOwnerMemory, and only the kKnownOwners that proved last.
TEST(WorkerPool, KnownOwnersGoFirst) {
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  const web::ClientKey owner = client(7);
  {
    Held& held = newHeld();
    auto pool = heldPool(held, {.threads = 1, .maxWait = std::chrono::minutes(10), .now = fakeNow});
    web::RememberOwner(*pool, owner);
    for (const char* name : {"a1", "b1"})
      ASSERT_TRUE(web::TryPost(*pool, client(static_cast<uint64_t>(name[0])), held.job(name)));
    // The hashing thread is held, yet the owner's job runs, at our priority.
    EXPECT_EQ(niceOfJob(*pool, owner), own);
    std::this_thread::sleep_for(20ms);  // the owners' thread done with it too
    Held& later = newHeld();
    ASSERT_TRUE(web::TryPost(*pool, owner, later.latch()));  // on the owners' thread
    ASSERT_TRUE(eventually([&] { return later.holding == 1; }));
    for (const char* name : {"o1", "o2"}) ASSERT_TRUE(web::TryPost(*pool, owner, held.job(name)));
    ASSERT_TRUE(web::TryPost(*pool, client('c'), held.job("c1")));
    held.Open();
    ASSERT_TRUE(eventually([&] { return held.Ran() == 5; }));
    // While the owner's latch is its one job ahead, its others take turns.
    EXPECT_EQ(joined(held.ran), "a1 b1 o1 c1 o2");
    later.Open();
  }
  {
    Held& held = newHeld();
    // Waiting longer than the memory lasts, without expiring.
    auto pool = heldPool(held, {.threads = 1, .ownersThread = false,
                                .maxWait = 2 * web::kOwnerMemory, .now = fakeNow});
    for (uint64_t n = 100; n < 100 + web::kKnownOwners; ++n) web::RememberOwner(*pool, client(n));
    web::RememberOwner(*pool, owner);  // the 17th: client(100) is forgotten
    fakeNanos += std::chrono::nanoseconds(web::kOwnerMemory).count() / 2;
    web::RememberOwner(*pool, client(101));  // proved again: known for longer
    for (const char* name : {"a1", "a2"}) ASSERT_TRUE(web::TryPost(*pool, client('a'), held.job(name)));
    struct Post {
      web::ClientKey from;
      const char* name;
    } posts[] = {{owner, "owner"}, {client(100), "forgotten"}, {client(101), "known"}};
    for (const Post& p : posts) ASSERT_TRUE(web::TryPost(*pool, p.from, held.job(p.name)));
    // Past kOwnerMemory since the owner proved: an ordinary newcomer.
    fakeNanos += std::chrono::nanoseconds(web::kOwnerMemory).count() / 2 + 1'000'000'000;
    ASSERT_TRUE(web::TryPost(*pool, owner, held.job("stale")));
    held.Open();
    ASSERT_TRUE(eventually([&] { return held.Ran() == 6; }));
    EXPECT_EQ(joined(held.ran), "owner known a1 forgotten stale a2");
  }
  {
    // A queue full of single jobs refuses a newcomer, not a known owner.
    Held& held = newHeld();
    auto pool = heldPool(held, {.threads = 1, .ownersThread = false, .maxQueued = 2,
                                .maxWait = std::chrono::minutes(10)});
    web::RememberOwner(*pool, owner);
    for (const char* name : {"a1", "b1"})
      ASSERT_TRUE(web::TryPost(*pool, client(static_cast<uint64_t>(name[0])), held.job(name)));
    EXPECT_FALSE(web::TryPost(*pool, client('c'), held.job("c1")));
    EXPECT_TRUE(web::TryPost(*pool, owner, held.job("owner")));
    EXPECT_FALSE(web::TryPost(*pool, owner, held.job("owner's second")));
    held.Open();
    ASSERT_TRUE(eventually([&] { return held.Ran() == 3; }));
    EXPECT_EQ(joined(held.ran), "owner a1 b1");
  }
}

// The hashing threads run below the I/O threads, and only the owners'
// thread does not: a known owner's job runs there while it is free, even
// with the hashing threads idle.
TEST(WorkerPool, HashingThreadsRunAtNiceTen) {
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  auto pool = web::StartWorkerPool({.threads = 2});
  EXPECT_NE(own, web::kHashingNice);
  EXPECT_EQ(niceOfJob(*pool, client(1)), web::kHashingNice);
  EXPECT_EQ(niceOfJob(*pool, client(2)), web::kHashingNice);
  web::RememberOwner(*pool, client(3));
  for (int i = 0; i < 20; ++i) {
    // The owners' thread says it is free again just after its job ends;
    // until then the next job may go to a hashing thread, as it should.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(niceOfJob(*pool, client(3)), own) << i;
  }
}

// A job taken back before it began is never called; one that began can't
// be taken back.
TEST(WorkerPool, WithdrawnJobsAreNeverCalled) {
  Held& held = newHeld();
  auto pool = heldPool(held, {.threads = 1, .maxWait = std::chrono::minutes(10)});
  web::Ticket a = 0, b = 0;
  ASSERT_TRUE(web::TryPost(*pool, client(1), held.job("a"), &a));
  ASSERT_TRUE(web::TryPost(*pool, client(2), held.job("b"), &b));
  EXPECT_TRUE(web::Withdraw(*pool, a));
  EXPECT_FALSE(web::Withdraw(*pool, a));
  EXPECT_EQ(web::Waiting(*pool), 1u);
  held.Open();
  ASSERT_TRUE(eventually([&] { return held.Ran() == 1; }));
  EXPECT_EQ(joined(held.ran), "b");
  EXPECT_FALSE(web::Withdraw(*pool, b));
}

// 50 setups at once on a fresh server, beside sign-ins from the same
// address, all on one CPU that a thread at the I/O threads' priority
// keeps busy: one setup gets 303 /admin and the rest 303 /, each sign-in
// 303 /setup or /admin, never a 503. The pool's first estimate puts 50
// hashes past maxWait and one well within it, so this holds only if the
// setups queued count as the one hash they cost, however slow the CPU.
TEST(WorkerPool, FiftyConcurrentSetupsBesideABusyThreadAreAllAnswered) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "wrenfold-race-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  fs::path previous = fs::current_path();
  fs::current_path(dir);  // where the setup saves config.toml
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // every thread started below too
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  static web::Router router;
  web::AddRoute(&router, "/setup", handlers::Setup(nullptr), handlers::SetupHashes,
                web::JobKind::SlowOnce);
  web::AddRoute(&router, "/login", handlers::Login(nullptr), handlers::LoginHashes);
  handlers::Publish(config::Config{});
  static auto pool = web::StartWorkerPool({.threads = 1, .maxWait = 60s, .firstEstimate = 2s});
  int port = StartServer({}, router, pool);
  ::close(Connect(port));
  auto post = [port](const std::string& path, const std::string& body) {
    int fd = Connect(port);
    SendAll(fd, "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                "application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string got = ReadUntil(fd, "\r\n\r\n", 120s);
    ::close(fd);
    size_t at = got.find("\r\nLocation: ");
    return got.substr(0, 12) + (at == std::string::npos ? "" : got.substr(at + 12, got.find('\r', at + 2) - at - 12));
  };
  std::vector<std::string> setups(50), signIns(16);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < signIns.size(); i += 2) {
    clients.emplace_back([&, i] {
      for (size_t k = i; k < i + 2; ++k) signIns[k] = post("/login", "username=owner&password=pw");
    });
  }
  for (size_t i = 0; i < setups.size(); ++i)
    clients.emplace_back([&, i] { setups[i] = post("/setup", "username=owner&password=pw&confirm=pw"); });
  for (std::thread& t : clients) t.join();
  stop = true;
  busy.join();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(std::count(setups.begin(), setups.end(), "HTTP/1.1 303/admin"), 1);
  EXPECT_EQ(std::count(setups.begin(), setups.end(), "HTTP/1.1 303/"), 49) << setups[0];
  for (const std::string& got : signIns)
    EXPECT_TRUE(got == "HTTP/1.1 303/setup" || got == "HTTP/1.1 303/admin") << got;
  handlers::Publish(config::Config{});
  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
