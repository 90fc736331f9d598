// One I/O thread's event loop and its share of the budget, and what every
// session on every loop shares. A connection lives on one loop for its
// whole life, so nothing a session touches needs a lock but the counters.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

#include <boost/asio/io_context.hpp>

#include "web/deadlines.h"
#include "web/router.h"
#include "web/server.h"
#include "web/share.h"
#include "web/worker_pool.h"

namespace web {

// What every session shares.
struct Shared {
  const Router& router;
  WorkerPool& workers;
  ServerLimits limits;
  ServerCounters& counters;
  std::atomic<size_t> draining{0};  // newcomers waiting for an idle connection to close
};

constexpr size_t kBodyRead = size_t{16} * 1024;

struct Loop {
  Loop(size_t share, size_t idleShare, ServerCounters& counters)
      : share(share, idleShare, counters) {}
  boost::asio::io_context context{1};
  Share share;           // touched only on this loop's thread
  Deadlines deadlines{context};
  // Where a connection with nothing buffered reads, so that an idle one
  // needs no buffer of its own: what a read leaves unparsed moves to the
  // connection's inbox before anything else runs on the loop.
  std::array<char, kInbox> readBuffer;
  // Where a body of known length is read once it has its room: every byte
  // up to its end is the parser's, so nothing is left for the inbox, and a
  // large body takes a few reads rather than one per kInbox.
  std::array<char, kBodyRead> bodyBuffer;
};

// Runs `loop` for the rest of the process. An exception that escapes a
// step (none should) ends that step's connection, whose handler goes with
// the unwinding, and the loop carries on with the others.
[[noreturn]] void RunLoop(boost::asio::io_context& loop);

}  // namespace web
