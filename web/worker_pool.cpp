#include "web/worker_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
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
  JobKind kind = JobKind::Slow;
  ClientKey client;
};

struct ClientJobs {
  ClientKey client;
  std::vector<Queued> jobs;  // oldest first; a few, so taking the first is cheap
};

// One network's clients with jobs waiting, in turn order from `turn`.
struct NetworkJobs {
  ClientKey network;
  std::vector<ClientJobs> clients;
  size_t turn = 0;
  size_t queued = 0;
};

struct KnownOwner {
  ClientKey client;
  Clock::time_point proved;
  bool goingFirst = false;  // one of its jobs is ahead of the turns, or running so
};

}  // namespace

struct WorkerPool {
  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable hashingReady;  // a job for the hashing threads
  std::condition_variable ownersReady;   // a known owner's job
  // The networks with jobs waiting, in turn order from `turn`: ring[turn]
  // gives the next job. At most maxQueued of them, so a scan is cheap.
  std::vector<NetworkJobs> ring;
  size_t turn = 0;
  // The first `fresh` networks in turn order have not had a turn since
  // they came: a newcomer goes after them, ahead of those that have.
  size_t fresh = 0;
  size_t queued = 0;          // in the ring
  size_t onceQueued = 0;      // of those, SlowOnce jobs
  std::vector<Queued> first;  // known owners' jobs, ahead of the ring, oldest first
  size_t firstRunning = 0;
  bool ownersBusy = false;  // the owners' thread runs a job
  size_t running = 0;
  std::chrono::duration<double> meanJob{0};  // the running mean of a job's wall time
  bool timedAJob = false;
  Ticket lastTicket = 0;
  std::vector<KnownOwner> known;
};

namespace {

// The weight of the newest job in the running mean: a change of load
// shows within a few dozen jobs, one odd job moves it little.
constexpr double kNewestWeight = 1.0 / 8;

// Niceness applies per thread on Linux; 10 lets the I/O threads run first.
void lowerPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kHashingNice);
}

size_t waiting(const WorkerPool& pool) { return pool.queued + pool.first.size(); }

template <typename T>
void eraseAt(std::vector<T>& v, size_t i, size_t* turn) {
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
  if (i < *turn) --*turn;
  if (*turn >= v.size()) *turn = 0;
}

// Inserts `item` last in the turn order that starts at `*turn`.
template <typename T>
T& insertLast(std::vector<T>& v, size_t* turn, T item) {
  auto at = v.insert(v.begin() + static_cast<std::ptrdiff_t>(*turn), std::move(item));
  if (v.size() > 1) ++*turn;
  return *at;
}

template <typename T>
size_t indexOf(const std::vector<T>& v, const ClientKey& key, ClientKey T::*field) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].*field == key) return i;
  return v.size();
}

// The known owner `client`, if it proved so within kOwnerMemory; one that
// proved longer ago is forgotten here.
KnownOwner* knownOwner(WorkerPool& pool, const ClientKey& client) {
  size_t i = indexOf(pool.known, client, &KnownOwner::client);
  if (i == pool.known.size()) return nullptr;
  if (pool.options.now() - pool.known[i].proved > kOwnerMemory) {
    pool.known.erase(pool.known.begin() + static_cast<std::ptrdiff_t>(i));
    return nullptr;
  }
  return &pool.known[i];
}

void noLongerFirst(WorkerPool& pool, const ClientKey& client) {
  size_t i = indexOf(pool.known, client, &KnownOwner::client);
  if (i < pool.known.size()) pool.known[i].goingFirst = false;
}

// The job ahead would begin after `ahead` jobs, `servers` at a time.
bool beginsInTime(const WorkerPool& pool, size_t ahead, size_t servers) {
  if (ahead < servers) return true;
  auto wait = pool.meanJob * static_cast<double>(ahead - servers + 1) / static_cast<double>(servers);
  return wait <= pool.options.maxWait;
}

// True when one more job at the end of the turn order would begin within
// maxWait: one thread must come free past every job ahead of it, running
// or queued, that is not already on a thread of its own. Of the SlowOnce
// jobs queued, at most one per thread will do the slow part.
bool roomForOneMore(const WorkerPool& pool) {
  if (pool.queued >= pool.options.maxQueued) return false;
  size_t threads = pool.options.threads;
  size_t slow = pool.queued - pool.onceQueued + std::min(pool.onceQueued, threads);
  return beginsInTime(pool, slow + pool.first.size() + pool.running, threads);
}

// A known owner's job is judged against the known owners' jobs alone,
// which one thread (the owners', or the first hashing one free) takes in
// order.
bool ownersInTime(const WorkerPool& pool) {
  return beginsInTime(pool, pool.first.size() + pool.firstRunning, 1);
}

// The network whose newest job would begin last: the one with most jobs
// queued, the last of those in turn order. ring.size() when none waits.
size_t busiestNetwork(const WorkerPool& pool) {
  size_t best = pool.ring.size();
  for (size_t k = 0; k < pool.ring.size(); ++k) {
    size_t i = (pool.turn + k) % pool.ring.size();
    if (best == pool.ring.size() || pool.ring[i].queued >= pool.ring[best].queued) best = i;
  }
  return best;
}

size_t busiestClient(const NetworkJobs& net) {
  size_t best = 0;
  for (size_t k = 0; k < net.clients.size(); ++k) {
    size_t i = (net.turn + k) % net.clients.size();
    if (net.clients[i].jobs.size() >= net.clients[best].jobs.size()) best = i;
  }
  return best;
}

// A network new to the queue comes after the other new ones, ahead of
// those that have had a turn: a sign-in from an address with nothing
// waiting waits for about one job per network that is new too, not for a
// round of every network with a backlog.
NetworkJobs& insertNetwork(WorkerPool& pool, NetworkJobs net) {
  size_t n = pool.ring.size();
  size_t at = pool.turn + pool.fresh;
  if (at > n) at -= n;
  pool.ring.insert(pool.ring.begin() + static_cast<std::ptrdiff_t>(at), std::move(net));
  if (at < pool.turn || (at == pool.turn && pool.fresh > 0)) ++pool.turn;
  ++pool.fresh;
  return pool.ring[at];
}

// Drops a queued job; `served`: the one at the turn, taken to run (the
// caller has moved `fresh` on).
void dropFromRing(WorkerPool& pool, size_t n, size_t c, size_t j, bool served = false) {
  NetworkJobs& net = pool.ring[n];
  std::vector<Queued>& jobs = net.clients[c].jobs;
  if (jobs[j].kind == JobKind::SlowOnce) --pool.onceQueued;
  jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(j));
  --net.queued;
  --pool.queued;
  if (jobs.empty()) eraseAt(net.clients, c, &net.turn);
  if (!net.clients.empty()) return;
  size_t size = pool.ring.size();
  if (!served && (n + size - pool.turn) % size < pool.fresh) --pool.fresh;
  eraseAt(pool.ring, n, &pool.turn);
}

// When the queue is full for a newcomer from `network`: takes the newest
// job of the busiest network's busiest client, when that network has two
// or more queued and more than the newcomer's. Null job when none may go.
Job displaceFor(WorkerPool& pool, const ClientKey& network) {
  size_t victim = busiestNetwork(pool);
  if (victim == pool.ring.size()) return {};
  size_t own = indexOf(pool.ring, network, &NetworkJobs::network);
  size_t mine = own < pool.ring.size() ? pool.ring[own].queued : 0;
  NetworkJobs& net = pool.ring[victim];
  if (net.queued < 2 || net.queued <= mine) return {};
  size_t c = busiestClient(net);
  size_t j = net.clients[c].jobs.size() - 1;
  Job displaced = std::move(net.clients[c].jobs[j].job);
  dropFromRing(pool, victim, c, j);
  return displaced;
}

void enqueue(WorkerPool& pool, Queued entry) {
  ClientKey network = NetworkOf(entry.client);
  size_t n = indexOf(pool.ring, network, &NetworkJobs::network);
  NetworkJobs& net =
      n < pool.ring.size() ? pool.ring[n] : insertNetwork(pool, NetworkJobs{network, {}, 0, 0});
  size_t c = indexOf(net.clients, entry.client, &ClientJobs::client);
  ClientJobs& jobs = c < net.clients.size()
                         ? net.clients[c]
                         : insertLast(net.clients, &net.turn, ClientJobs{entry.client, {}});
  if (entry.kind == JobKind::SlowOnce) ++pool.onceQueued;
  jobs.jobs.push_back(std::move(entry));
  ++net.queued;
  ++pool.queued;
}

Queued takeNext(WorkerPool& pool) {
  NetworkJobs& net = pool.ring[pool.turn];
  ClientJobs& next = net.clients[net.turn];
  Queued q = std::move(next.jobs.front());
  bool lastOfClient = next.jobs.size() == 1;
  bool lastOfNetwork = net.queued == 1;
  if (pool.fresh > 0) --pool.fresh;  // it has had its turn now
  dropFromRing(pool, pool.turn, net.turn, 0, true);
  // What was dropped moved the turns on already; otherwise move them on.
  if (!lastOfNetwork) {
    NetworkJobs& same = pool.ring[pool.turn];
    if (!lastOfClient) same.turn = (same.turn + 1) % same.clients.size();
    pool.turn = (pool.turn + 1) % pool.ring.size();
  }
  return q;
}

// A known owner's job is the owners' thread's while it is free: at the
// starting thread's priority it gets the CPU beside busy neighbours, where
// a hashing thread, idle and so woken first, would run it at nice 10. A
// hashing thread takes one only while the owners' thread is busy.
bool hashingTakesFirst(const WorkerPool& pool) {
  return !pool.first.empty() && (pool.ownersBusy || !pool.options.ownersThread);
}

Queued takeFirst(WorkerPool& pool) {
  Queued q = std::move(pool.first.front());
  pool.first.erase(pool.first.begin());
  ++pool.firstRunning;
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

// Runs a job taken from the queue, outside the lock, then, under it,
// updates the mean. An expired job skipped its work and a SlowOnce one
// may have: either would say the pool is faster than it is.
void run(WorkerPool& pool, Queued& q, bool goingFirst, bool onOwnersThread = false) {
  auto began = pool.options.now();
  bool expired = began - q.at > pool.options.maxWait;
  runJob(q.job, expired);
  q.job = nullptr;  // what it holds goes here, not under the lock
  std::chrono::duration<double> took = pool.options.now() - began;
  std::lock_guard lock(pool.mutex);
  --pool.running;
  if (onOwnersThread) pool.ownersBusy = false;
  if (goingFirst) {
    --pool.firstRunning;
    noLongerFirst(pool, q.client);
  }
  if (!expired && q.kind == JobKind::Slow) {
    pool.meanJob += (took - pool.meanJob) * kNewestWeight;
    pool.timedAJob = true;
  }
}

[[noreturn]] void workHashing(WorkerPool& pool, bool estimates) {
  lowerPriority();
  if (estimates) {
    std::chrono::nanoseconds estimate = pool.options.estimateJob();
    std::lock_guard lock(pool.mutex);
    if (!pool.timedAJob) pool.meanJob = estimate;
  }
  for (;;) {
    Queued q;
    bool goingFirst = false;
    {
      std::unique_lock lock(pool.mutex);
      pool.hashingReady.wait(lock, [&] { return pool.queued > 0 || hashingTakesFirst(pool); });
      goingFirst = hashingTakesFirst(pool);
      q = goingFirst ? takeFirst(pool) : takeNext(pool);
      ++pool.running;
    }
    run(pool, q, goingFirst);
  }
}

[[noreturn]] void workOwners(WorkerPool& pool) {
  for (;;) {
    Queued q;
    bool more = false;
    {
      std::unique_lock lock(pool.mutex);
      pool.ownersReady.wait(lock, [&] { return !pool.first.empty(); });
      q = takeFirst(pool);
      ++pool.running;
      pool.ownersBusy = true;
      more = !pool.first.empty();
    }
    if (more) pool.hashingReady.notify_all();  // the next is theirs to take, then
    run(pool, q, true, true);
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
    std::thread([pool, estimates] { workHashing(*pool, estimates); }).detach();
  }
  if (pool->options.ownersThread) std::thread([pool] { workOwners(*pool); }).detach();
  return pool;
}

bool TryPost(WorkerPool& pool, const ClientKey& client, Job job, Ticket* ticket, JobKind kind) {
  Job displaced;
  bool queued = false;
  bool goesFirst = false;
  bool hashingThreadsMayTake = false;
  try {
    std::lock_guard lock(pool.mutex);
    KnownOwner* owner = knownOwner(pool, client);
    // Behind a long line of known owners' jobs, one takes an ordinary turn.
    // Those going first are one per known owner at most, so they need no
    // room of the queue's: a crowd that fills it can't keep them out.
    goesFirst = owner != nullptr && !owner->goingFirst && ownersInTime(pool);
    if (!goesFirst && !roomForOneMore(pool)) {
      displaced = displaceFor(pool, NetworkOf(client));
      if (!displaced) return false;
    }
    Queued entry{std::move(job), pool.options.now(), ++pool.lastTicket, kind, client};
    if (ticket != nullptr) *ticket = entry.ticket;
    if (goesFirst) {
      pool.first.push_back(std::move(entry));
      owner->goingFirst = true;
      hashingThreadsMayTake = hashingTakesFirst(pool);
    } else {
      enqueue(pool, std::move(entry));
    }
    queued = true;
  } catch (...) {  // out of memory: refused, and nothing changed but a displacement
  }
  if (queued && goesFirst) {
    pool.ownersReady.notify_one();
    if (hashingThreadsMayTake) pool.hashingReady.notify_one();
  } else if (queued) {
    pool.hashingReady.notify_one();
  }
  // Outside the lock: it answers on its own loop, as an expired one does.
  if (displaced) runJob(displaced, true);
  return queued;
}

bool Withdraw(WorkerPool& pool, Ticket ticket) {
  Job taken;
  {
    std::lock_guard lock(pool.mutex);
    for (size_t i = 0; i < pool.first.size() && !taken; ++i) {
      if (pool.first[i].ticket != ticket) continue;
      taken = std::move(pool.first[i].job);
      noLongerFirst(pool, pool.first[i].client);
      pool.first.erase(pool.first.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Found first, then dropped: dropping may take the network out of the
    // ring, and the search must not read ring[n] after that.
    auto inRing = [&](size_t* n, size_t* c, size_t* j) {
      for (*n = 0; *n < pool.ring.size(); ++*n)
        for (*c = 0; *c < pool.ring[*n].clients.size(); ++*c)
          for (*j = 0; *j < pool.ring[*n].clients[*c].jobs.size(); ++*j)
            if (pool.ring[*n].clients[*c].jobs[*j].ticket == ticket) return true;
      return false;
    };
    size_t n = 0, c = 0, j = 0;
    if (!taken && inRing(&n, &c, &j)) {
      taken = std::move(pool.ring[n].clients[c].jobs[j].job);
      dropFromRing(pool, n, c, j);
    }
  }
  return static_cast<bool>(taken);  // destroyed here, outside the lock
}

void RememberOwner(WorkerPool& pool, const ClientKey& client) {
  std::lock_guard lock(pool.mutex);
  auto now = pool.options.now();
  if (KnownOwner* owner = knownOwner(pool, client)) {
    owner->proved = now;
    return;
  }
  try {
    if (pool.known.size() >= kKnownOwners) {
      auto oldest = std::min_element(pool.known.begin(), pool.known.end(),
                                     [](const KnownOwner& a, const KnownOwner& b) {
                                       return a.proved < b.proved;
                                     });
      pool.known.erase(oldest);
    }
    pool.known.push_back({client, now});
  } catch (...) {  // out of memory: not remembered, which only costs the owner a turn
  }
}

size_t Waiting(const WorkerPool& pool) {
  std::lock_guard lock(pool.mutex);
  return waiting(pool);
}

}  // namespace web
