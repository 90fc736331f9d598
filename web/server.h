// The HTTP server: a listener and a fixed pool of I/O threads, each
// running its own event loop; every connection is one asynchronous task
// on one of them, serving its requests one after another (keep-alive and
// pipelining, answered in order).
//
// Limits keep one client from hurting the others: a request head must
// arrive whole within headTimeout of its first byte, a read or write must
// make progress within ioTimeout, an idle keep-alive connection is closed
// after idleTimeout. A head over headerLimit is answered 431, a body over
// bodyLimit 413, anything unparsable 400; each then closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "web/router.h"
#include "web/worker_pool.h"

namespace web {

struct ServerLimits {
  size_t headerLimit = 1 << 20;
  size_t bodyLimit = 10 << 20;
  std::chrono::milliseconds headTimeout{60'000};
  std::chrono::milliseconds ioTimeout{60'000};
  std::chrono::milliseconds idleTimeout{75'000};
};

struct ServerOptions {
  // host:port. An empty host listens on all interfaces, an empty value on
  // all interfaces at port 80, and a bare port number on all interfaces
  // at that port. Host names are resolved.
  std::string address;
  size_t ioThreads = 0;  // 0: one per core
  ServerLimits limits;
};

// Listens and serves until serving fails; returns the error's text
// (for example "listen tcp :80: bind: Permission denied").
std::string Serve(const ServerOptions& options, const Router& router, WorkerPool& workers);

// Raises the soft limit on open files to the hard limit, so the server can
// hold as many connections as the system allows.
void RaiseOpenFileLimit();

}  // namespace web
