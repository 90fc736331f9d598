// The HTTP server: listeners and a fixed pool of I/O threads, each running
// its own event loop; every connection is one asynchronous task on one of
// them, serving its requests one after another (keep-alive and
// pipelining, answered in order).
//
// Nothing a client sends can end the process or pin the server's memory:
//   - a head must arrive whole within headTimeout of its first byte and a
//     body within bodyTimeout of its head; a write must progress within
//     ioTimeout; an idle keep-alive connection closes after idleTimeout;
//   - a head over headLimit gets 431 (414 if its request line is), a body over bodyLimit 413,
//     bad framing 400 (see web/parser.h); each then closes the connection;
//   - the bytes held for unfinished requests, over all connections, stay
//     within bufferBudget: past it, the connection whose unfinished
//     request began first (on the same I/O thread) is closed;
//   - past maxConnections, a new connection is closed at once;
//   - a worker-pool job beyond the pool's queue, or one that waited too
//     long, is answered 503 with Retry-After: 1, and a job whose client
//     has gone is dropped before it runs;
//   - an exception escaping a connection's step ends that connection only.
#pragma once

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
  std::chrono::milliseconds headTimeout{60'000};
  std::chrono::milliseconds bodyTimeout{60'000};
  std::chrono::milliseconds ioTimeout{60'000};
  std::chrono::milliseconds idleTimeout{75'000};
};

struct ServerOptions {
  std::string address;  // the `port` setting; see web/listen.h
  size_t ioThreads = 1;
  ServerLimits limits;
};

// Listens and serves for the rest of the process. Returns only when it
// can't listen, with the reason ("listen tcp :80: bind: Permission denied").
base::Error Serve(const ServerOptions& options, const Router& router, WorkerPool& workers);

// Raises the soft limit on open files to the hard limit, so the server can
// hold as many connections as the system allows.
void RaiseOpenFileLimit();

}  // namespace web
