// The worker pool's admission, turn order and replacement, on pools held
// with a latch and a clock the test moves; its hand-over from the quick
// lane to the steady one; then the race of 50 setups on a real server,
// whose pool must take them all.
#include "web/worker_pool.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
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
  for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms))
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

TEST(WorkerPool, JobsAreTakenInTurnPerClient) {
  Held& held = newHeld();
  auto pool = heldPool(held, {.threads = 1, .maxWait = std::chrono::minutes(10)});
  for (const char* name : {"a1", "a2", "a3", "b1", "b2", "c1"})
    ASSERT_TRUE(web::TryPost(*pool, client(static_cast<uint64_t>(name[0])), held.job(name)));
  held.Open();
  ASSERT_TRUE(eventually([&] { return held.Ran() == 6; }));
  EXPECT_EQ(joined(held.ran), "a1 b1 c1 a2 b2 a3");
}

// When the queue is full, a newcomer from a client with fewer jobs waiting
// takes the place of the busiest client's newest (the last of the busiest
// in turn order), which is told at once, on the posting thread, that it
// expired. The busiest client's own newcomer is refused.
TEST(WorkerPool, FullQueueGivesTheBusiestClientsNewestPlaceAway) {
  Held& held = newHeld();
  auto pool = heldPool(held, {.threads = 1, .maxQueued = 4, .maxWait = std::chrono::minutes(10)});
  const web::ClientKey a = client(1), b = client(2), c = client(3);
  struct Step {
    web::ClientKey from;
    const char* name;
    bool queued;
    const char* expiredSoFar;
  } steps[] = {
      {a, "a1", true, ""},        {a, "a2", true, ""},         {a, "a3", true, ""},
      {a, "a4", true, ""},        {a, "a5", false, ""},        {b, "b1", true, "a4"},
      {b, "b2", true, "a4 a3"},   {b, "b3", false, "a4 a3"},   {c, "c1", true, "a4 a3 b2"},
      {c, "c2", true, "a4 a3 b2 a2"}, {c, "c3", false, "a4 a3 b2 a2"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(web::TryPost(*pool, s.from, held.job(s.name)), s.queued);
    std::lock_guard lock(held.mutex);
    EXPECT_EQ(joined(held.expired), s.expiredSoFar);
  }
  EXPECT_EQ(web::Waiting(*pool), 4u);
  held.Open();
  ASSERT_TRUE(eventually([&] { return held.Ran() == 4; }));
  EXPECT_EQ(joined(held.ran), "a1 b1 c1 c2");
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
  } cases[] = {
      {1, 100ms, 256, 10},  // the 10th waits for the running job and 9 more: 1 s
      {2, 100ms, 256, 20},
      {1, 300ms, 256, 3},
      {1, 2000ms, 256, 0},
      {2, 1ms, 5, 5},  // the hard cap
      {1, 100ms, 256, 3, [] { return std::chrono::nanoseconds(300ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.estimate.count()) + " ms");
    Held& held = newHeld();
    auto pool = heldPool(held, {.threads = c.threads, .maxQueued = c.maxQueued, .maxWait = 1s,
                                .firstEstimate = c.estimate, .estimateJob = c.estimateJob,
                                .now = fakeNow});
    size_t admitted = 0;
    while (admitted <= c.maxQueued && web::TryPost(*pool, client(1), held.job("j"))) ++admitted;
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

// Spins for `cpu` of this thread's CPU time: a job that never waits.
void spin(std::chrono::milliseconds cpu) {
  timespec t{};
  auto used = [&] {
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  for (auto end = used() + cpu; used() < end;) {
  }
}

// Runs `body` as a job and returns the scheduling policy it ran under.
int policyOfJob(web::WorkerPool& pool, const std::function<void()>& body) {
  auto policy = std::make_shared<std::atomic<int>>(-1);
  if (!web::TryPost(pool, client(1), [policy, body](bool) {
        body();
        policy->store(::sched_getscheduler(0));
      }))
    return -2;
  return eventually([&] { return policy->load() != -1; }) ? policy->load() : -1;
}

// Quiet jobs (pure CPU) until one runs on the quick lane; a loaded machine
// may make a few of them wait.
bool reachesTheQuickLane(web::WorkerPool& pool) {
  for (int i = 0; i < 50; ++i)
    if (policyOfJob(pool, [] { spin(20ms); }) == SCHED_IDLE) return true;
  return false;
}

// A job that sleeps looks, to the pool, like one starved of the CPU: here
// one holds its quick-lane thread until another job has run, which only
// the steady lane can then do.
TEST(WorkerPool, StarvedQuickLaneHandsTheJobsToTheSteadyLane) {
  auto pool = web::StartWorkerPool({.threads = 1, .starvedAfter = 20ms});
  // The first job after a lull runs on the steady lane.
  EXPECT_EQ(policyOfJob(*pool, [] { spin(20ms); }), SCHED_OTHER);

  // On a loaded machine the job before the sleeper may starve, which sends
  // the sleeper to the steady lane: then it doesn't wait, and the test
  // tries again.
  bool handedOver = false;
  for (int attempt = 0; attempt < 20 && !handedOver; ++attempt) {
    ASSERT_TRUE(reachesTheQuickLane(*pool));
    std::mutex mutex;
    std::condition_variable changed;
    int stage = 0;  // 1: the sleeper began; 2: the other job ran
    auto sleeperPolicy = std::make_shared<int>(-1);
    ASSERT_TRUE(web::TryPost(*pool, client(1), [&, sleeperPolicy](bool) {
      std::unique_lock lock(mutex);
      *sleeperPolicy = ::sched_getscheduler(0);
      stage = 1;
      changed.notify_all();
      if (*sleeperPolicy == SCHED_IDLE) changed.wait_for(lock, 30s, [&] { return stage == 2; });
    }));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return stage == 1; }));
      if (*sleeperPolicy != SCHED_IDLE) continue;
    }
    int policy = policyOfJob(*pool, [&] {
      std::lock_guard lock(mutex);
      stage = 2;
      changed.notify_all();
    });
    EXPECT_EQ(policy, SCHED_OTHER);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return stage == 2; }));
    handedOver = true;
  }
  EXPECT_TRUE(handedOver);
  // And once a job has run without waiting, the quick lane again.
  EXPECT_TRUE(reachesTheQuickLane(*pool));
}

// 50 setups at once on a fresh server: each gets its 303, one to /admin
// and the rest to /, on a pool of one thread and of two. The staleness
// limit is longer than the server's so that a loaded machine can't fail
// it; what is tested is that the pool takes them all.
TEST(WorkerPool, FiftyConcurrentSetupsAreAllAnswered) {
  namespace fs = std::filesystem;
  std::string dir = (fs::temp_directory_path() / "wrenfold-race-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  fs::path previous = fs::current_path();
  fs::current_path(dir);  // where the setup saves config.toml
  static web::Router router;
  web::AddRoute(&router, "/setup", handlers::Setup(nullptr), handlers::IsSubmission);
  for (size_t threads : {1, 2}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    handlers::Publish(config::Config{});
    static std::vector<std::shared_ptr<web::WorkerPool>> pools;  // they outlive the test
    pools.push_back(web::StartWorkerPool(
        {.threads = threads, .maxWait = 60s, .firstEstimate = auth::HashTime()}));
    int port = StartServer({}, router, *pools.back());
    ::close(Connect(port));
    std::vector<std::string> answers(50);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); ++i) {
      clients.emplace_back([&, i] {
        std::string body = "username=owner" + std::to_string(i) + "&password=pw&confirm=pw";
        int fd = Connect(port);
        SendAll(fd, "POST /setup HTTP/1.1\r\nHost: x\r\nContent-Type: "
                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        answers[i] = ReadUntil(fd, "\r\n\r\n", 120s);
        ::close(fd);
      });
    }
    for (std::thread& t : clients) t.join();
    size_t admin = 0, home = 0;
    for (const std::string& got : answers) {
      admin += got.rfind("HTTP/1.1 303 ", 0) == 0 && got.find("\r\nLocation: /admin\r\n") != std::string::npos;
      home += got.rfind("HTTP/1.1 303 ", 0) == 0 && got.find("\r\nLocation: /\r\n") != std::string::npos;
    }
    EXPECT_EQ(admin, 1u);
    EXPECT_EQ(home, 49u) << answers[0];
  }
  handlers::Publish(config::Config{});
  fs::current_path(previous);
  fs::remove_all(dir);
}

}  // namespace
