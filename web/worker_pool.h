// A fixed pool of worker threads for slow handlers (bcrypt takes tens of
// milliseconds on purpose). The threads run at a lower scheduling priority
// than the I/O threads, so a flood of sign-ins never starves the pages.
//
// The queue is bounded: past maxWaiting jobs a new one is refused, and a
// job that waited longer than maxWait is told so instead of being run
// late, so that a flood turns into quick refusals rather than a queue
// nobody waits for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace web {

struct WorkerPool;

struct PoolOptions {
  size_t threads = 1;     // at least one
  size_t maxWaiting = 0;  // 0: four per thread
  std::chrono::milliseconds maxWait{10'000};
};

// Starts the workers. The pool lives for the rest of the process; jobs run
// in order of arrival.
std::shared_ptr<WorkerPool> StartWorkerPool(const PoolOptions& options);

// A job: called on a worker thread, with `expired` true when it waited
// longer than maxWait (it should then answer at once, without the slow
// part).
using Job = std::function<void(bool expired)>;

// Queues `job`, unless maxWaiting jobs wait already: then returns false
// and `job` is dropped.
bool TryPost(WorkerPool& pool, Job job);

// Jobs queued and not yet begun (those running are not counted): what
// maxWaiting bounds. For tests, which fill the queue exactly.
size_t Waiting(const WorkerPool& pool);

}  // namespace web
