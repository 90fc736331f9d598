// The HTTP server: a thread that accepts connections and deals them out in
// turn to a fixed pool of I/O threads, each running its own event loop;
// every connection is one asynchronous task on one of them, serving its
// requests one after another (keep-alive and pipelining, answered in
// order). An answer the socket takes whole is sent at once; only the rest
// of a larger one waits on the loop.
//
// Nothing a client sends can end the process or pin the server's memory.
// Each role states its part of that in its own header:
//   - web/acceptor.h  the accepting thread, the connection cap, and the
//                     drain of idle connections past it;
//   - web/session.h   one connection's life: the time limits and size
//                     limits, the pause after a 503, the peer watch, its
//                     states and its one close;
//   - web/share.h     each I/O thread's part of the budget: what may be
//                     shed for room and in what order, the wait list, the
//                     idle bound;
//   - web/loop.h      one I/O thread's event loop and its share.
// This file is the public face: the limits, the counters, Serve.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "web/router.h"
#include "web/worker_pool.h"

namespace web {

struct ServerLimits {
  size_t headLimit = size_t{64} * 1024;
  size_t bodyLimit = size_t{64} * 1024;
  size_t bufferBudget = size_t{32} * 1024 * 1024;
  size_t maxConnections = 0;  // 0: what the descriptor limit allows
  // 0: 64 MiB at the 0.81 KiB an idle keep-alive connection was measured
  // to cost (80,659), never fewer than 20,000. That is its session (528
  // bytes with its reference count), the socket's state in the event loop
  // (168), its wait for readability (96), its place in the loop's
  // deadlines (24) and the allocator's headers: no buffer, no timer and
  // no request of its own (web/session.h).
  size_t maxIdleConnections = 0;
  std::chrono::milliseconds headTimeout{60'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds ioTimeout{60'000};
  std::chrono::milliseconds idleTimeout{75'000};
};

// What a server holds, kept up to date from its threads so that tests can
// check that every connection gives back all it took.
struct ServerCounters {
  std::atomic<size_t> sessions{0};     // sessions not yet freed
  std::atomic<size_t> connections{0};  // open connections, counted against the cap
  std::atomic<size_t> buffered{0};     // bytes counted against bufferBudget
  std::atomic<size_t> cap{0};          // the connection cap in force
  std::atomic<size_t> waiting{0};      // connections waiting for room in the budget
  std::atomic<size_t> whole{0};        // of buffered, bytes of whole requests (queued or paused)
};

struct ServerOptions {
  std::string address;  // the `port` setting; see web/listen.h
  size_t ioThreads = 1;
  ServerLimits limits;
  ServerCounters* counters = nullptr;  // null: kept inside; else must outlive the server
};

// Listens and serves for the rest of the process. Returns only when it
// can't listen, with the reason ("listen tcp :80: bind: Permission denied").
base::Error Serve(const ServerOptions& options, const Router& router, WorkerPool& workers);

// Descriptors kept back from connections for everything else: the
// listeners, the catalogue, the log, a settings save, and three for each
// I/O thread's event loop (its epoll, eventfd and timerfd). The rest of
// the descriptor limit is the cap on connections, so that accept always
// gets a descriptor and can close a connection past the cap at once.
size_t ReservedDescriptors(size_t ioThreads);
size_t ConnectionCap(size_t descriptorLimit, size_t ioThreads);

// Raises the soft limit on open files to the hard limit, so the server can
// hold as many connections as the system allows.
void RaiseOpenFileLimit();

}  // namespace web
