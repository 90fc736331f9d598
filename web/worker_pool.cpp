#include "web/worker_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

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
};

struct ClientJobs {
  ClientKey client;
  std::vector<Queued> jobs;  // oldest first; a few, so taking the first is cheap
};

}  // namespace

struct WorkerPool {
  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable ready;
  // The clients with jobs waiting, in turn order from `turn`: ring[turn]
  // gives the next job. At most maxQueued of them, so a scan is cheap.
  std::vector<ClientJobs> ring;
  size_t turn = 0;
  size_t queued = 0;
  size_t running = 0;
  std::chrono::duration<double> meanJob{0};  // the running mean of a job's wall time
  bool timedAJob = false;
};

namespace {

// The weight of the newest job in the running mean: a change of load
// shows within a few dozen jobs, one odd job moves it little.
constexpr double kNewestWeight = 1.0 / 8;

// Niceness applies per thread on Linux; 10 lets the I/O threads run first.
void lowerPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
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

[[noreturn]] void work(WorkerPool& pool, bool estimates) {
  lowerPriority();
  if (estimates) {
    std::chrono::nanoseconds estimate = pool.options.estimateJob();
    std::lock_guard lock(pool.mutex);
    if (!pool.timedAJob) pool.meanJob = estimate;
  }
  for (;;) {
    Queued q;
    {
      std::unique_lock lock(pool.mutex);
      pool.ready.wait(lock, [&] { return pool.queued > 0; });
      q = takeNext(pool);
      ++pool.running;
    }
    auto began = pool.options.now();
    bool expired = began - q.at > pool.options.maxWait;
    runJob(q.job, expired);
    q.job = nullptr;  // what it holds goes here, not under the lock
    std::chrono::duration<double> took = pool.options.now() - began;
    std::lock_guard lock(pool.mutex);
    --pool.running;
    // An expired job skipped its work: counting it would make the pool
    // look faster just when it is behind.
    if (!expired) {
      pool.meanJob += (took - pool.meanJob) * kNewestWeight;
      pool.timedAJob = true;
    }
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
    std::thread([pool, estimates] { work(*pool, estimates); }).detach();
  }
  return pool;
}

bool TryPost(WorkerPool& pool, const ClientKey& client, Job job) {
  Job displaced;
  bool queued = false;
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
    Queued entry{std::move(job), pool.options.now()};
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
  } catch (...) {  // out of memory: refused, and nothing changed but a displacement
  }
  if (queued) pool.ready.notify_one();
  // Outside the lock: it answers on its own loop, as an expired one does.
  if (displaced) runJob(displaced, true);
  return queued;
}

size_t Waiting(const WorkerPool& pool) {
  std::lock_guard lock(pool.mutex);
  return pool.queued;
}

}  // namespace web
