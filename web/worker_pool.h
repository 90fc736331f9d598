// A fixed pool of worker threads for slow handlers (bcrypt takes tens of
// milliseconds on purpose). The threads run at a lower scheduling priority
// than the I/O threads, so a flood of sign-ins never starves the pages.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace web {

struct WorkerPool;

// Starts `threads` workers (at least one). The pool lives for the rest of
// the process; work posted to it runs in order of arrival.
std::shared_ptr<WorkerPool> StartWorkerPool(size_t threads);

void Post(WorkerPool& pool, std::function<void()> work);

}  // namespace web
