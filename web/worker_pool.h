// A fixed pool of worker threads for slow handlers (bcrypt takes tens of
// milliseconds on purpose).
//
// Priority. The hashing threads run at nice 10, so that a flood of
// sign-ins never starves the pages: a page may wait part of a time slice
// behind a hash, never a whole hash. Beside a busy neighbour at nice 0 (a
// backup, a build, the TLS proxy) a nice-10 hash gets a small but steady
// share, about 2 s per sign-in beside three busy processes. One more
// thread, the owners' thread, stays at the priority of the thread that
// started the pool and runs only known owners' jobs (below): an
// unprivileged thread can lower its priority but never raise it again,
// so it is never lowered. A known owner's job goes to the owners' thread
// or, while that one is busy, to whichever comes free first, it or a
// hashing thread.
//
// Admission is by time: a job is queued when the pool can begin it within
// maxWait, judged from the jobs ahead of it and a running mean of the
// wall time of the jobs the pool ran (which starts from an estimate, since
// the first jobs come before anything is measured). A hard cap,
// maxQueued, bounds the memory the queued jobs hold whatever that mean
// says. A job that waited longer than maxWait all the same is told so
// instead of being run late: a flood turns into quick refusals rather than
// a queue nobody waits for. Expired jobs skip their work and are left out
// of the mean, which would otherwise say the pool is faster than it is.
// A job posted as `SlowOnce` is one of a group of which only the first
// to run does the slow part (concurrent setups: once one has made the
// account, the rest only redirect), so of those queued at most one per
// thread counts as ahead. That is what keeps 50 setups from one client
// within maxWait on one busy CPU, where the mean grows.
//
// Turns. Queued jobs are taken in turn per network, then per client
// within it (web/client.h NetworkOf: an IPv6 /56, an IPv4 address), round
// robin. A network new to the queue comes after the other new ones and
// ahead of those that have had a turn since they came; a client new to
// its network comes after those already in it. So a household's many
// /64s take one network's turn, and a sign-in from an address with
// nothing waiting waits for the jobs running and one per network as new
// as it, not for a round of every network with a backlog.
//
// A full queue. When a newcomer finds no room, it takes a place only from
// a network with two or more jobs queued, and more than the newcomer's
// own: the newest job of the busiest such network's busiest client, which
// is told at once that it expired. When no network has two, the newcomer
// is refused at once. So a crowd of single-job clients can't push out an
// admitted job, and every admitted job begins within maxWait.
//
// Known owners first. The pool remembers, in memory only, up to
// kKnownOwners client keys that proved to be the owner (a correct sign-in
// or setup) within kOwnerMemory; when full, the one that proved longest
// ago is forgotten. One job per known key at a time goes ahead of every
// turn, and it is judged for admission against the known keys' jobs
// ahead of it only; that key's other jobs take ordinary turns, so whoever
// shares the owner's address can't jump the queue with a flood. Being one
// per known key, those jobs are bounded by kKnownOwners and take none of
// maxQueued's places: a crowd of single jobs that fills the queue can't
// keep the owner's usual address out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "web/client.h"

namespace web {

struct WorkerPool;

inline constexpr size_t kKnownOwners = 16;
inline constexpr std::chrono::hours kOwnerMemory{24 * 30};

struct PoolOptions {
  size_t threads = 1;  // hashing threads, at least one
  // The owners' thread, at the starting thread's priority. Off, known
  // owners' jobs still go first on the hashing threads.
  bool ownersThread = true;
  // Each queued job holds its request, up to 64 KiB: the cap keeps them
  // within half the server's buffer budget.
  size_t maxQueued = 256;
  std::chrono::milliseconds maxWait{10'000};
  // Where the running mean starts. When `estimateJob` is set, a worker
  // thread replaces it with what that returns (unless a job was timed
  // first), before it takes jobs and at its low priority, so that
  // start-up doesn't wait for it.
  std::chrono::nanoseconds firstEstimate{std::chrono::milliseconds(100)};
  std::chrono::nanoseconds (*estimateJob)() = nullptr;
  // The pool's clock; tests give one they move themselves.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// Starts the workers. The pool lives for the rest of the process.
std::shared_ptr<WorkerPool> StartWorkerPool(const PoolOptions& options);

// A job, called exactly once (unless withdrawn). On a worker thread when
// its turn comes, with `expired` false, or true when it waited longer
// than maxWait; or, when a newcomer takes its place, with `expired` true
// at once on the thread that posted the newcomer. With `expired` true it
// should answer at once, without the slow part, and leave whatever it
// frees to its own thread.
using Job = std::function<void(bool expired)>;

// Names a queued job, so that its poster can take it back.
using Ticket = uint64_t;

enum class JobKind {
  Slow,      // does the slow part
  SlowOnce,  // only the first of its kind to run does (see above)
};

// Queues `job` for `client`, perhaps in place of another network's job
// (see above), unless the queue is full for it: then returns false and
// `job` is dropped. `ticket`, when given, is set to the job's name.
bool TryPost(WorkerPool& pool, const ClientKey& client, Job job, Ticket* ticket = nullptr,
             JobKind kind = JobKind::Slow);

// Takes back a job that has not begun: true when it was still queued; it
// is then destroyed, outside the pool's lock, without being called. False
// when it has begun, ended or lost its place: it is called (or was) as
// usual.
bool Withdraw(WorkerPool& pool, Ticket ticket);

// Notes that `client` has just proved it is the owner (a correct sign-in
// or setup), so that its next job goes first (see above). Never call it
// for a proxy's own address (web/client.h IsProxyItself).
void RememberOwner(WorkerPool& pool, const ClientKey& client);

// Jobs queued and not yet begun (those running are not counted). For
// tests, which fill the queue exactly.
size_t Waiting(const WorkerPool& pool);

// The hashing threads' priority: their nice value. For tests.
inline constexpr int kHashingNice = 10;

}  // namespace web
