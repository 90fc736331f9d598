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
// fail before binding (a malformed address, a name that doesn't resolve)
// and for port 0, which names no port until the server has one.
base::Result<boost::asio::ip::tcp::endpoint> DialEndpoint(boost::asio::io_context& ioc,
                                                          const std::string& address);

}  // namespace web
