#include "web/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/log.h"

namespace web {

using Clock = std::chrono::steady_clock;

namespace {

struct Queued {
  Job job;
  Clock::time_point at;
  Ticket ticket = 0;
};

struct ClientJobs {
  ClientKey client;
  std::vector<Queued> jobs;  // oldest first; a few, so taking the first is cheap
};

// A job running on the quick lane, as the steady lane's watch sees it.
struct QuickJob {
  clockid_t cpu;  // the CPU clock of the thread it runs on
  Clock::time_point began;
  std::chrono::nanoseconds ranBefore{0};  // that clock when it began
  bool starved = false;
};

}  // namespace

struct WorkerPool {
  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable quickReady;   // a job for the quick lane
  std::condition_variable steadyReady;  // a job for the steady lane, or one to watch
  bool steady = true;                   // which lane takes the jobs; steady until a job ran freely
  Clock::time_point lastQuiet;          // when a job last ran without waiting much
  std::vector<QuickJob*> quickJobs;     // those running
  bool watching = false;                // a steady-lane thread polls them
  // The clients with jobs waiting, in turn order from `turn`: ring[turn]
  // gives the next job. At most maxQueued of them, so a scan is cheap.
  std::vector<ClientJobs> ring;
  size_t turn = 0;
  size_t queued = 0;
  size_t running = 0;
  std::chrono::duration<double> meanJob{0};  // the running mean of a job's wall time
  bool timedAJob = false;
  Ticket lastTicket = 0;
};

namespace {

// The weight of the newest job in the running mean: a change of load
// shows within a few dozen jobs, one odd job moves it little.
constexpr double kNewestWeight = 1.0 / 8;

// Niceness applies per thread on Linux; 10 lets the I/O threads run first.
void lowerPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

// So does the policy: pid 0 is the calling thread.
void runOnlyWhenIdle() {
  sched_param none{};
  ::sched_setscheduler(0, SCHED_IDLE, &none);
}

clockid_t ownCpuClock() {
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;  // this thread's, when asked by itself
  ::pthread_getcpuclockid(::pthread_self(), &clock);
  return clock;
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return {};
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool twoLanes(const WorkerPool& pool) { return pool.options.starvedAfter.count() > 0; }

// How long a job that ran without waiting much vouches for the quick lane.
// A job begun there when the CPU is already busy would crawl until it ends
// (a hash at SCHED_IDLE beside a busy thread gets about 0.3% of its CPU),
// so after a while without such news the steady lane goes first.
constexpr auto kQuietNews = std::chrono::seconds(5);

// Marks the quick lane's jobs that have waited for a CPU longer than
// starvedAfter and longer than they ran, and turns the pool to the steady
// lane when one has. Real time, not the pool's clock: it is about the CPU.
void watchQuickLane(WorkerPool& pool) {
  for (QuickJob* job : pool.quickJobs) {
    if (job->starved) continue;
    auto ran = cpuTime(job->cpu) - job->ranBefore;
    auto waited = (Clock::now() - job->began) - ran;
    if (waited >= pool.options.starvedAfter && waited > ran) {
      job->starved = true;
      pool.steady = true;
    }
  }
}

size_t find(const WorkerPool& pool, const ClientKey& client) {
  for (size_t i = 0; i < pool.ring.size(); ++i)
    if (pool.ring[i].client == client) return i;
  return pool.ring.size();
}

void dropClient(WorkerPool& pool, size_t i) {
  pool.ring.erase(pool.ring.begin() + static_cast<std::ptrdiff_t>(i));
  if (i < pool.turn) --pool.turn;
  if (pool.turn >= pool.ring.size()) pool.turn = 0;
}

// True when one more job at the end of the turn order would begin within
// maxWait. The threads finish jobs at `threads` per mean job time, and it
// needs one thread to come free past every job ahead of it, running or
// queued, that is not already on a thread of its own.
bool roomForOneMore(const WorkerPool& pool) {
  if (pool.queued >= pool.options.maxQueued) return false;
  size_t threads = pool.options.threads;
  size_t ahead = pool.queued + pool.running;
  if (ahead < threads) return true;
  auto wait = pool.meanJob * static_cast<double>(ahead - threads + 1) / static_cast<double>(threads);
  return wait <= pool.options.maxWait;
}

// The client whose newest job would begin last: the one with most jobs
// waiting, the last of those in turn order. ring.size() when none waits.
size_t busiest(const WorkerPool& pool) {
  size_t best = pool.ring.size();
  for (size_t k = 0; k < pool.ring.size(); ++k) {
    size_t i = (pool.turn + k) % pool.ring.size();
    if (best == pool.ring.size() || pool.ring[i].jobs.size() >= pool.ring[best].jobs.size())
      best = i;
  }
  return best;
}

Queued takeNext(WorkerPool& pool) {
  ClientJobs& next = pool.ring[pool.turn];
  Queued q = std::move(next.jobs.front());
  next.jobs.erase(next.jobs.begin());
  --pool.queued;
  if (next.jobs.empty()) dropClient(pool, pool.turn);
  else pool.turn = (pool.turn + 1) % pool.ring.size();
  return q;
}

void runJob(Job& job, bool expired) {
  try {
    job(expired);
  } catch (const std::exception& e) {
    // A job should catch its own failures; this keeps the thread.
    logging::LogError("A worker job failed:", e.what());
  } catch (...) {
    logging::Log("A worker job failed");
  }
}

// Runs a job taken from the queue, outside the lock, and tells whether it
// had expired and how long it took by the pool's clock.
std::chrono::duration<double> runTaken(WorkerPool& pool, Queued& q, bool* expired) {
  auto began = pool.options.now();
  *expired = began - q.at > pool.options.maxWait;
  runJob(q.job, *expired);
  q.job = nullptr;  // what it holds goes here, not under the lock
  return pool.options.now() - began;
}

// Under the lock, once a job has run.
void finished(WorkerPool& pool, std::chrono::duration<double> took, bool counts) {
  --pool.running;
  if (counts) {
    pool.meanJob += (took - pool.meanJob) * kNewestWeight;
    pool.timedAJob = true;
  }
}

[[noreturn]] void workQuick(WorkerPool& pool) {
  lowerPriority();  // where SCHED_IDLE is refused, at least this
  runOnlyWhenIdle();
  QuickJob mine{ownCpuClock(), {}};
  for (;;) {
    Queued q;
    bool nudge = false;
    {
      std::unique_lock lock(pool.mutex);
      pool.quickReady.wait(lock, [&] { return pool.queued > 0 && !pool.steady; });
      q = takeNext(pool);
      ++pool.running;
      mine = {mine.cpu, Clock::now(), cpuTime(mine.cpu)};
      pool.quickJobs.push_back(&mine);
      nudge = !pool.watching;
    }
    // A stream of jobs wakes the steady lane once, not once each: the
    // watcher polls until it has seen none running twice.
    if (nudge) pool.steadyReady.notify_one();
    bool expired = false;
    auto took = runTaken(pool, q, &expired);
    std::lock_guard lock(pool.mutex);
    std::erase(pool.quickJobs, &mine);
    // An expired job skipped its work, a starved one waited for the CPU:
    // either would mislead the mean about how fast the pool can go.
    bool ranFreely = !expired && !mine.starved;
    finished(pool, took, ranFreely);
    if (ranFreely) pool.lastQuiet = Clock::now();
  }
}

[[noreturn]] void workSteady(WorkerPool& pool, bool estimates) {
  lowerPriority();
  if (estimates) {
    std::chrono::nanoseconds estimate = pool.options.estimateJob();
    std::lock_guard lock(pool.mutex);
    if (!pool.timedAJob) pool.meanJob = estimate;
  }
  clockid_t cpu = ownCpuClock();
  for (;;) {
    Queued q;
    {
      std::unique_lock lock(pool.mutex);
      bool watcher = false;  // this thread polls the quick lane for the pool
      int emptyPolls = 0;
      while (!pool.steady || pool.queued == 0) {
        bool watch = !pool.steady && (watcher || !pool.watching) &&
                     (!pool.quickJobs.empty() || (watcher && ++emptyPolls <= 2));
        if (!watch) {
          if (watcher) pool.watching = watcher = false;
          pool.steadyReady.wait(lock);
          continue;
        }
        if (!pool.quickJobs.empty()) emptyPolls = 0;
        pool.watching = watcher = true;
        watchQuickLane(pool);
        if (pool.steady) pool.steadyReady.notify_all();  // the jobs waiting are ours now
        else pool.steadyReady.wait_for(lock, pool.options.starvedAfter / 4);
      }
      if (watcher) pool.watching = false;
      q = takeNext(pool);
      ++pool.running;
    }
    auto began = Clock::now();
    auto ranBefore = cpuTime(cpu);
    bool expired = false;
    auto took = runTaken(pool, q, &expired);
    auto ran = cpuTime(cpu) - ranBefore;
    auto waited = (Clock::now() - began) - ran;
    bool quiet = false;
    {
      std::lock_guard lock(pool.mutex);
      finished(pool, took, !expired);
      // It waited for the CPU half of what it ran, or less: the quick lane
      // would have its share again.
      if (twoLanes(pool) && !expired && waited * 2 <= ran) {
        pool.lastQuiet = Clock::now();
        quiet = pool.steady;
        pool.steady = false;
      }
    }
    if (quiet) pool.quickReady.notify_all();
  }
}

}  // namespace

std::shared_ptr<WorkerPool> StartWorkerPool(const PoolOptions& options) {
  auto pool = std::make_shared<WorkerPool>();
  pool->options = options;
  if (pool->options.threads == 0) pool->options.threads = 1;
  if (pool->options.maxQueued == 0) pool->options.maxQueued = 1;
  pool->meanJob = pool->options.firstEstimate;
  // Each thread holds the pool, so it outlives every caller; the pool
  // serves until the process ends and nothing joins the threads.
  for (size_t i = 0; i < pool->options.threads; ++i) {
    bool estimates = i == 0 && pool->options.estimateJob != nullptr;
    std::thread([pool, estimates] { workSteady(*pool, estimates); }).detach();
    if (twoLanes(*pool)) std::thread([pool] { workQuick(*pool); }).detach();
  }
  return pool;
}

bool TryPost(WorkerPool& pool, const ClientKey& client, Job job, Ticket* ticket) {
  Job displaced;
  bool queued = false;
  bool steady = true;
  try {
    std::lock_guard lock(pool.mutex);
    size_t own = find(pool, client);
    size_t mine = own < pool.ring.size() ? pool.ring[own].jobs.size() : 0;
    if (!roomForOneMore(pool)) {
      size_t victim = busiest(pool);
      if (victim == pool.ring.size() || pool.ring[victim].jobs.size() <= mine) return false;
      displaced = std::move(pool.ring[victim].jobs.back().job);
      pool.ring[victim].jobs.pop_back();
      --pool.queued;
      if (pool.ring[victim].jobs.empty()) {  // the newcomer's client has none, then
        dropClient(pool, victim);
        own = find(pool, client);
      }
    }
    Queued entry{std::move(job), pool.options.now(), ++pool.lastTicket};
    if (ticket != nullptr) *ticket = entry.ticket;
    if (own < pool.ring.size()) {
      pool.ring[own].jobs.push_back(std::move(entry));
    } else {
      // A client new to the queue takes its turn after those already in it.
      ClientJobs jobs{client, {}};
      jobs.jobs.push_back(std::move(entry));
      pool.ring.insert(pool.ring.begin() + static_cast<std::ptrdiff_t>(pool.turn), std::move(jobs));
      if (pool.ring.size() > 1) ++pool.turn;
    }
    ++pool.queued;
    queued = true;
    if (twoLanes(pool) && Clock::now() - pool.lastQuiet > kQuietNews) pool.steady = true;
    steady = pool.steady;
  } catch (...) {  // out of memory: refused, and nothing changed but a displacement
  }
  if (queued) (steady ? pool.steadyReady : pool.quickReady).notify_one();
  // Outside the lock: it answers on its own loop, as an expired one does.
  if (displaced) runJob(displaced, true);
  return queued;
}

bool Withdraw(WorkerPool& pool, Ticket ticket) {
  Job taken;
  {
    std::lock_guard lock(pool.mutex);
    for (size_t i = 0; i < pool.ring.size() && !taken; ++i) {
      auto& jobs = pool.ring[i].jobs;
      auto it = std::find_if(jobs.begin(), jobs.end(), [&](const Queued& q) { return q.ticket == ticket; });
      if (it == jobs.end()) continue;
      taken = std::move(it->job);
      jobs.erase(it);
      --pool.queued;
      if (jobs.empty()) dropClient(pool, i);
    }
  }
  return static_cast<bool>(taken);
}

void RememberOwner(WorkerPool&, const ClientKey&) {}

size_t Waiting(const WorkerPool& pool) {
  std::lock_guard lock(pool.mutex);
  return pool.queued;
}

}  // namespace web
