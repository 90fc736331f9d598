#include "web/worker_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace web {

struct WorkerPool {
  boost::asio::io_context queue;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepAlive{
      queue.get_executor()};
};

namespace {

// Niceness applies per thread on Linux; 10 lets the I/O threads run first.
void lowerPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace

std::shared_ptr<WorkerPool> StartWorkerPool(size_t threads) {
  auto pool = std::make_shared<WorkerPool>();
  if (threads == 0) threads = 1;
  // Creating a thread takes tens of microseconds; a starter thread creates
  // them so that start-up goes on meanwhile. Work posted early waits in
  // the queue.
  std::thread([pool, threads] {
    for (size_t i = 0; i < threads; ++i) {
      // Each thread holds the pool, so it outlives every caller. The pool
      // serves until the process ends; nothing joins the threads.
      std::thread([pool] {
        lowerPriority();
        pool->queue.run();
      }).detach();
    }
  }).detach();
  return pool;
}

void Post(WorkerPool& pool, std::function<void()> work) {
  boost::asio::post(pool.queue, std::move(work));
}

}  // namespace web
