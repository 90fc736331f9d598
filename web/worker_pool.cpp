#include "web/worker_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "logging/log.h"

namespace web {

struct WorkerPool {
  boost::asio::io_context queue;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepAlive{
      queue.get_executor()};
  PoolOptions options;
  std::atomic<size_t> waiting{0};
};

namespace {

using Clock = std::chrono::steady_clock;

// Niceness applies per thread on Linux; 10 lets the I/O threads run first.
void lowerPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace

std::shared_ptr<WorkerPool> StartWorkerPool(const PoolOptions& options) {
  auto pool = std::make_shared<WorkerPool>();
  pool->options = options;
  if (pool->options.threads == 0) pool->options.threads = 1;
  if (pool->options.maxWaiting == 0) pool->options.maxWaiting = 4 * pool->options.threads;
  for (size_t i = 0; i < pool->options.threads; ++i) {
    // Each thread holds the pool, so it outlives every caller; the pool
    // serves until the process ends and nothing joins the threads.
    std::thread([pool] {
      lowerPriority();
      for (;;) {
        try {
          pool->queue.run();
        } catch (const std::exception& e) {
          // A job should catch its own failures; this keeps the thread.
          logging::LogError("A worker job failed:", e.what());
        } catch (...) {
          logging::Log("A worker job failed");
        }
      }
    }).detach();
  }
  return pool;
}

bool TryPost(WorkerPool& pool, Job job) {
  if (pool.waiting.fetch_add(1) >= pool.options.maxWaiting) {
    pool.waiting.fetch_sub(1);
    return false;
  }
  boost::asio::post(pool.queue, [&pool, job = std::move(job), queued = Clock::now()] {
    pool.waiting.fetch_sub(1);
    job(Clock::now() - queued > pool.options.maxWait);
  });
  return true;
}

size_t Waiting(const WorkerPool& pool) { return pool.waiting.load(); }

}  // namespace web
