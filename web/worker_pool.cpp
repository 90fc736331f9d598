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
  std::vector<std::thread> threads;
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
  for (size_t i = 0; i < threads; ++i) {
    // Each thread holds the pool, so it outlives every caller.
    pool->threads.emplace_back([pool] {
      lowerPriority();
      pool->queue.run();
    });
    // The pool serves until the process ends; nothing joins the threads.
    pool->threads.back().detach();
  }
  return pool;
}

void Post(WorkerPool& pool, std::function<void()> work) {
  boost::asio::post(pool.queue, std::move(work));
}

}  // namespace web
