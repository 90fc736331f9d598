#include "web/listen.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <boost/asio/ip/v6_only.hpp>

namespace web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits the address setting into host and port; returns "" or an error.
std::string splitAddress(const std::string& address, std::string* host, std::string* port) {
  if (address.empty()) {
    *host = "", *port = "80";
    return "";
  }
  if (allDigits(address)) return splitAddress(":" + address, host, port);
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return "missing port in address";
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return "too many colons in address";
  } else if (h.find_first_of("[]") != std::string::npos) {
    return "unexpected bracket in address";
  }
  *host = h;
  *port = address.substr(colon + 1);
  if (port->empty()) *port = "0";
  if (allDigits(*port) && (port->size() > 5 || std::stoul(*port) > 65535)) return "invalid port";
  return "";
}

// Opens, binds and listens on one endpoint; returns "" or the failing
// step and its reason ("bind: Address already in use").
std::string listenOn(net::io_context& ioc, const tcp::endpoint& ep, tcp::acceptor* out,
                     error_code* failure) {
  tcp::acceptor acceptor(ioc);
  error_code& ec = *failure;
  acceptor.open(ep.protocol(), ec);
  if (ec) return "socket: " + ec.message();
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ep.protocol() == tcp::v6()) {
    // All interfaces: IPv4 mapped in. A specific IPv6 address: that one only,
    // so that its IPv4 sibling (localhost's 127.0.0.1) can be bound as well.
    acceptor.set_option(net::ip::v6_only(!ep.address().is_unspecified()), ec);
  }
  acceptor.bind(ep, ec);
  if (ec) return "bind: " + ec.message();
  acceptor.listen(4096, ec);
  if (ec) return "listen: " + ec.message();
  *out = std::move(acceptor);
  return "";
}

// True for failures that mean the machine lacks the address's family
// (IPv6 switched off), which are skipped when other addresses remain.
bool familyMissing(const error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL ||
          ec.value() == EPROTONOSUPPORT);
}

// Listens on every address `address` names; returns "" or why it failed.
std::string openAll(net::io_context& ioc, const std::string& address,
                    std::vector<tcp::acceptor>* out) {
  std::string host, port;
  std::string error = splitAddress(address, &host, &port);
  if (!error.empty()) return error;

  error_code ec;
  tcp::resolver resolver(ioc);
  std::vector<tcp::endpoint> candidates;
  bool anyOne = host.empty();  // all interfaces: the first family that works
  if (anyOne) {
    auto results = resolver.resolve("", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return "lookup port " + port + ": " + ec.message();
    unsigned short number = results.begin()->endpoint().port();
    candidates = {tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  } else {
    auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
    if (ec) return "lookup " + host + ": " + ec.message();
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      if (std::find(candidates.begin(), candidates.end(), ep) == candidates.end())
        candidates.push_back(ep);
    }
  }

  std::string lastError;
  for (tcp::endpoint ep : candidates) {
    // Port 0 asks for any free port; every address then shares the first one's.
    if (ep.port() == 0 && !out->empty()) ep.port(out->front().local_endpoint(ec).port());
    tcp::acceptor acceptor(ioc);
    error_code failure;
    std::string step = listenOn(ioc, ep, &acceptor, &failure);
    if (step.empty()) {
      out->push_back(std::move(acceptor));
      if (anyOne) break;
      continue;
    }
    if (!familyMissing(failure)) return step;
    lastError = step;
  }
  if (out->empty()) return lastError.empty() ? "no address to listen on" : lastError;
  return "";
}

// A wildcard address is every interface, loopback among them.
tcp::endpoint withLoopback(tcp::endpoint ep) {
  if (ep.address().is_unspecified()) {
    ep.address(ep.address().is_v6() ? net::ip::address(net::ip::address_v6::loopback())
                                    : net::ip::address(net::ip::address_v4::loopback()));
  }
  return ep;
}

// Resolves as openAll does; returns "" or why there is nothing to dial.
std::string dialEndpoint(net::io_context& ioc, const std::string& address, tcp::endpoint* out) {
  std::string host, port;
  std::string error = splitAddress(address, &host, &port);
  if (!error.empty()) return error;
  error_code ec;
  tcp::resolver resolver(ioc);
  auto flags = tcp::resolver::passive | (host.empty() ? tcp::resolver::numeric_host : tcp::resolver::flags());
  // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone; 127.0.0.1
  // reaches either.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port, flags, ec);
  if (ec) return "lookup " + (host.empty() ? "port " + port : host) + ": " + ec.message();
  if (results.empty()) return "no address to dial";
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  if (chosen.port() == 0) return "port 0 is any free port, which can't be dialled";
  *out = withLoopback(chosen);
  return "";
}

}  // namespace

base::Result<tcp::endpoint> DialEndpoint(net::io_context& ioc, const std::string& address) {
  tcp::endpoint ep;
  std::string error;
  try {
    error = dialEndpoint(ioc, address, &ep);
  } catch (const std::exception& e) {
    error = e.what();  // out of memory
  }
  if (!error.empty()) return {{}, base::Error("dial tcp " + address + ": " + error)};
  return {ep, {}};
}

base::Error OpenAcceptors(net::io_context& ioc, const std::string& address,
                          std::vector<tcp::acceptor>* out) {
  std::string error = openAll(ioc, address, out);
  if (error.empty()) return {};
  out->clear();
  return base::Error("listen tcp " + address + ": " + error);
}

}  // namespace web
