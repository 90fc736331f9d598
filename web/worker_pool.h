// A fixed pool of worker threads for slow handlers (bcrypt takes tens of
// milliseconds on purpose). The threads run at a lower scheduling priority
// than the I/O threads, so a flood of sign-ins never starves the pages.
//
// Two lanes, when `starvedAfter` is set. The quick lane's threads run at
// SCHED_IDLE: a thread that wakes takes the CPU from them at once, so a
// page never waits behind a hash (at nice 10 it may wait a time slice,
// milliseconds). Without privilege a thread can't leave SCHED_IDLE, and
// beside a CPU something else keeps busy it gets almost nothing; so the
// steady lane, as many threads at nice 10, watches the quick lane's jobs.
// When one has waited for a CPU longer than starvedAfter, and longer than
// it ran, the steady lane takes the jobs from then on, until one of its
// own runs with little waiting: the CPU is free again. The starved job
// finishes where it is, slowly; so that this is rare, the quick lane
// takes jobs only within 5 s of a job that ran without waiting much, and
// the first job after a lull runs on the steady lane. Without
// starvedAfter there is only the steady lane.
//
// Admission is by time: a job is queued when the pool can begin it within
// maxWait, judged from the jobs ahead of it and a running mean of the
// wall time of the jobs the pool ran (which starts from an estimate, since
// the first jobs come before anything is measured). A hard cap,
// maxQueued, bounds the memory the queued jobs hold whatever that mean
// says. A job that waited longer than maxWait all the same is told so
// instead of being run late: a flood turns into quick refusals rather than
// a queue nobody waits for.
//
// Fair between clients: queued jobs are taken in turn per client (round
// robin over the clients with jobs waiting; a client new to the queue
// comes after those already in it). When the queue is full, a newcomer
// from a client with fewer jobs waiting than the busiest client takes the
// place of the busiest client's newest job, which is told at once that it
// expired; a newcomer from the busiest client is refused. So a client
// with many connections gets its turn and no more: beside one such
// client, another's job waits for about one job per thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "web/client.h"

namespace web {

struct WorkerPool;

struct PoolOptions {
  size_t threads = 1;  // at least one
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
  // Zero: one lane, at nice 10. Tests whose jobs block leave it so, since
  // a job that sleeps looks starved.
  std::chrono::milliseconds starvedAfter{0};
  // The pool's clock; tests give one they move themselves.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// Starts the workers. The pool lives for the rest of the process.
std::shared_ptr<WorkerPool> StartWorkerPool(const PoolOptions& options);

// A job, called exactly once. On a worker thread when its turn comes, with
// `expired` false, or true when it waited longer than maxWait; or, when a
// newcomer takes its place, with `expired` true at once on the thread
// that posted the newcomer. With `expired` true it should answer at once,
// without the slow part, and leave whatever it frees to its own thread.
using Job = std::function<void(bool expired)>;

// Names a queued job, so that its poster can take it back.
using Ticket = uint64_t;

// Queues `job` for `client`, perhaps in place of another client's job (see
// above), unless the queue is full for it: then returns false and `job`
// is dropped. `ticket`, when given, is set to the job's name.
bool TryPost(WorkerPool& pool, const ClientKey& client, Job job, Ticket* ticket = nullptr);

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

}  // namespace web
