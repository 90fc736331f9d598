// Opening the listening sockets for the `port` setting: host, colon, port.
// An empty host listens on all interfaces (IPv6 with IPv4 mapped in, else
// IPv4), an empty value on all interfaces at port 80, a bare port number
// on all interfaces at that port, and a host name on every address it
// resolves to (localhost is often both 127.0.0.1 and ::1). An address of
// a family the machine lacks (::1 with IPv6 switched off) is skipped.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace web {

// Why the server can't listen at `address`, as far as that is known
// before any socket is bound: its form ("missing port in address"), a
// host that is neither an IP address nor a name ("invalid host name"),
// an IPv4-mapped IPv6 address, which the server binds IPv6-only and so
// would never accept on, a port above 65535, a service name that doesn't
// exist ("unknown port http-alternative"), and port 0 (any free port:
// nothing names the one the kernel picks, so no client could find it).
// A host name is not resolved. OpenAcceptors fails with the same reason
// first. Empty when none of these is wrong.
base::Error CheckAddress(const std::string& address);

// Appends one listening acceptor per address to `*out`. The error reads
// "listen tcp <address>: <step>: <reason>", for example
// "listen tcp 127.0.0.1:8080: bind: Address already in use".
base::Error OpenAcceptors(boost::asio::io_context& ioc, const std::string& address,
                          std::vector<boost::asio::ip::tcp::acceptor>* out);

// Where a client on this machine reaches a server that listens at
// `address`, for the container's health check: the address it listens on,
// the loopback of its family for all interfaces ("", ":8080", "8080" and
// "0.0.0.0:8080" give 127.0.0.1, "[::]:8080" gives ::1), and for a host
// name the first IPv4 address it resolves to, else its first IPv6 one
// (the server listens on all of them). Fails where OpenAcceptors would
// fail before binding: CheckAddress's reasons, a name that doesn't
// resolve.
base::Result<boost::asio::ip::tcp::endpoint> DialEndpoint(boost::asio::io_context& ioc,
                                                          const std::string& address);

}  // namespace web
