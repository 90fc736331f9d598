// Serve: the wiring of the rooms (web/server.h).
#include "web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/acceptor.h"
#include "web/listen.h"
#include "web/loop.h"

namespace web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Idle connections are held within kIdleMemory at what one was measured
// to cost (0.81 KiB; what it is made of: server.h), and never fewer than
// kMinIdle of them.
constexpr size_t kIdleCost = 832;
constexpr size_t kIdleMemory = size_t{64} * 1024 * 1024;
constexpr size_t kMinIdle = 20'000;

}  // namespace

size_t ReservedDescriptors(size_t ioThreads) { return 64 + 3 * ioThreads; }

size_t ConnectionCap(size_t descriptorLimit, size_t ioThreads) {
  size_t reserved = ReservedDescriptors(ioThreads);
  return descriptorLimit > 2 * reserved ? descriptorLimit - reserved : descriptorLimit / 2;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

base::Error Serve(const ServerOptions& options, const Router& router, WorkerPool& workers) {
  const ServerLimits& limits = options.limits;
  size_t threads = std::max<size_t>(1, options.ioThreads);
  ServerCounters ownCounters;  // Serve never returns: it lives as long as the sessions
  ServerCounters& counters = options.counters != nullptr ? *options.counters : ownCounters;
  std::vector<std::unique_ptr<Loop>> loops;
  loops.reserve(threads);
  size_t maxIdle = limits.maxIdleConnections != 0
                       ? limits.maxIdleConnections
                       : std::max(kMinIdle, kIdleMemory / kIdleCost);
  for (size_t i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<Loop>(std::max<size_t>(1, limits.bufferBudget / threads),
                                           std::max<size_t>(1, maxIdle / threads), counters));
  }

  std::vector<tcp::acceptor> acceptors;
  if (base::Error err = OpenAcceptors(loops[0]->context, options.address, &acceptors)) return err;

  Shared shared{router, workers, limits, counters};
  size_t cap = limits.maxConnections;
  if (cap == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) cap = 1 << 20;
    else cap = ConnectionCap(static_cast<size_t>(limit.rlim_cur), threads);
  }
  shared.counters.cap.store(cap);

  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.reserve(loops.size());
  for (auto& loop : loops) guards.push_back(net::make_work_guard(loop->context));
  // The loops serve until the process ends; nothing joins their threads.
  // Serve never returns, so what the threads refer to lives as long as they.
  std::thread([&acceptors, &loops, &shared, cap] {
    RunAcceptor(acceptors, loops, shared, cap);
  }).detach();
  for (size_t i = 1; i < threads; ++i)
    std::thread([&loop = loops[i]->context] { RunLoop(loop); }).detach();
  RunLoop(loops[0]->context);
}

}  // namespace web
