// The HTTP server: a thread that accepts connections and deals them out in
// turn to a fixed pool of I/O threads, each running its own event loop;
// every connection is one asynchronous task on one of them, serving its
// requests one after another (keep-alive and pipelining, answered in
// order). An answer the socket takes whole is sent at once; only the rest
// of a larger one waits on the loop.
//
// Nothing a client sends can end the process or pin the server's memory:
//   - a head must arrive whole within headTimeout of its first byte and a
//     body within bodyTimeout of its head; a write must progress within
//     ioTimeout; an idle keep-alive connection closes after idleTimeout;
//   - a head over headLimit gets 431 (414 if its request line is), a body
//     over bodyLimit 413, bad framing 400 (see web/parser.h); each then
//     closes the connection;
//   - everything a connection holds beyond its fixed 1 KiB inbox (the
//     rest of an unfinished head or body, a whole request while its job
//     runs, pipelined bytes behind it, an answer being written) counts
//     against bufferBudget, shared out equally between the I/O threads so
//     that no thread can take another's room. Past the inbox a request is
//     read in pieces no larger than what it holds already, so what is read
//     behind it (read-ahead) is never more than the request itself; and a
//     request whose route may send it to the worker pool is read no
//     further than its own end once its head gives the body's length;
//   - past its share, a thread takes room back from other connections,
//     and only when together they free what was asked: first it closes,
//     without an answer, those holding read-ahead while their answers are
//     written (cutting such an answer short: the client never let the
//     server answer what it sent), then those whose unfinished requests
//     have held memory longest. Whole requests (queued for the worker
//     pool, or paused after a 503) are counted per client network (an
//     IPv6 /56, an IPv4 address: web/client.h) on each thread;
//     when the rest is not enough, the client holding the most of them
//     gives them up, newest first, each answered 503 with Retry-After and
//     then closed, never closed unanswered (a queued job is taken back
//     first; one a worker has begun finishes). A connection never takes
//     its own client's whole requests: that client's next body past the
//     share is answered 503 in the same way instead of read. While whole
//     requests are held, an unfinished request of a browser's size (a
//     head of up to 8 KiB) is the last to go, and never for a client
//     holding whole requests. An answer being written to a client that
//     holds no read-ahead is never shed. A client that never reads thus
//     holds no more than its inbox and the answer being written;
//   - a connection that needs room the share can't give waits, reading
//     nothing, on its thread's wait list (within its head or body
//     timeout); as room frees, the waiters are woken first fit in order
//     of arrival, so a large need doesn't hold back the smaller ones;
//   - between requests a connection keeps its inbox only: the last
//     request's strings and buffers are freed, not cleared;
//   - idle connections (waiting for a request, holding nothing) are held
//     within maxIdleConnections, shared out between the I/O threads like
//     the budget: past its share, a thread closes its longest-idle one;
//   - past maxConnections, a new connection takes the place of the
//     longest-idle connection (of the longest-idle on each thread), as
//     nginx drains its keep-alive connections: a cap that only refused
//     would let one client's idle connections keep everyone else out. It
//     is closed at once only when none is idle;
//   - a worker-pool job the pool can't take in time, one that lost its
//     place to another client's, or one that waited too long all the same
//     (see web/worker_pool.h) is answered 503 with Retry-After: 1, and the
//     same client's next request on the connection is answered only when
//     that second is up (another client's, behind a proxy, at once; see
//     web/client.h for who the client is);
//   - an exception escaping a handler ends that connection only.
//
// The peer watch. While a connection's job waits for or runs on the worker
// pool, the connection watches its socket for an error alone. A reset (RST)
// means the client is gone: the connection closes and the job is dropped
// before the slow part if it has not begun. A FIN is not a departure: a
// client may half-close after sending its request (nc -N, scripts, some
// proxies) and still read the answer, so such a submission costs its
// bcrypt, bounded by the pool's queue and its staleness limit. Pipelined
// bytes that arrive meanwhile don't end the watch either; they are read
// after the answer, and a reset still ends the connection. A FIN before a
// request is complete, like any read error, closes the connection.
//
// A connection's life. Each is one session in one state at a time:
//
//   Idle -> Head -> Body -> (Paused: the client's first after a 503)
//        -> (answered inline | Working) -> Writing -> Idle ...;
//   Writing -> Lingering
//   any state -> Closed
//
// Every way out (a limit, a shed, a reset, a read or write error, a
// refusal, the end of keep-alive) goes through one close, from whatever
// state: it closes the socket, which ends the pending read, write or
// watch, cancels the timer, frees the buffers and the budget share, and
// gives back the connection's slot. Pending operations, and a job on the
// worker pool, are the only references to a session, so it is freed once
// their handlers have run. A job still queued at the close is taken back
// and its request freed then; one a worker has begun frees its request
// when it reports back to the loop.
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
  // 0: 64 MiB at the 2.75 KiB an idle connection was measured to cost
  // (23,831), never fewer than 20,000.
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
