// The accepting thread: takes new connections on a thread of its own and
// deals them out in turn to the I/O loops, so that every connection lives
// on one event loop and needs no locking. Not on a loop: a busy loop
// takes one connection per batch of events it serves, so a crowd of
// thousands arriving at once would wait seconds, and meanwhile the
// kernel's accept queue fills and drops the newcomers' packets, which
// they resend only after a timeout.
//
// The cap. Past maxConnections, a new connection takes the place of the
// longest-idle connection (of the longest-idle on each thread), as nginx
// drains its keep-alive connections: a cap that only refused would let
// one client's idle connections keep everyone else out. It is closed at
// once only when none is idle.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "web/loop.h"

namespace web {

// Accepts on `listeners` for the rest of the process, at most
// `maxConnections` at once (counters.connections), each started as a
// session on one of `loops`.
[[noreturn]] void RunAcceptor(std::vector<boost::asio::ip::tcp::acceptor>& listeners,
                              std::vector<std::unique_ptr<Loop>>& loops, Shared& shared,
                              size_t maxConnections);

}  // namespace web
