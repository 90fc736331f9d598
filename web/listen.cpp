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

// A name the resolver may be asked for: dot-separated labels of letters,
// digits, '-' and '_' (which /etc/hosts entries use), as a resolver
// would take them. Anything else (a space, a stray character) could
// never resolve, so it is refused before start rather than at it.
bool hostNameForm(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label != 0;
}

// The parts of an address setting that can be known without binding a
// socket or resolving a host name: the form, the host's form and family,
// the port by number or service name. Returns "" or why the server can't
// listen there; fills `*host` and `*number`.
std::string parseAddress(net::io_context& ioc, const std::string& address, std::string* host,
                         unsigned short* number) {
  std::string port;
  std::string error = splitAddress(address, host, &port);
  if (!error.empty()) return error;
  if (!host->empty()) {
    error_code ec;
    net::ip::address literal = net::ip::make_address(*host, ec);
    if (!ec) {
      // Bound IPv6-only (so that its IPv4 sibling can be bound too), a
      // mapped address accepts nothing: it names an IPv4 one.
      if (literal.is_v6() && literal.to_v6().is_v4_mapped()) {
        return "IPv4-mapped IPv6 address; write it as " +
               net::ip::make_address_v4(net::ip::v4_mapped, literal.to_v6()).to_string();
      }
    } else if (!hostNameForm(*host)) {
      return "invalid host name";
    }
  }
  if (allDigits(port)) {
    *number = static_cast<unsigned short>(std::stoul(port));
  } else {
    // A service name from /etc/services, as the resolver reads it.
    error_code ec;
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve("", port, tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) return "unknown port " + port;
    *number = results.begin()->endpoint().port();
  }
  // Any free port: a server on one that no log line names can't be found.
  if (*number == 0) return "port 0 is any free port, which no client could find";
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
  std::string host;
  unsigned short number = 0;
  std::string error = parseAddress(ioc, address, &host, &number);
  if (!error.empty()) return error;

  error_code ec;
  tcp::resolver resolver(ioc);
  std::vector<tcp::endpoint> candidates;
  bool anyOne = host.empty();  // all interfaces: the first family that works
  if (anyOne) {
    candidates = {tcp::endpoint(tcp::v6(), number), tcp::endpoint(tcp::v4(), number)};
  } else {
    auto results = resolver.resolve(host, std::to_string(number), tcp::resolver::passive, ec);
    if (ec) return "lookup " + host + ": " + ec.message();
    for (const auto& entry : results) {
      tcp::endpoint ep = entry.endpoint();
      if (std::find(candidates.begin(), candidates.end(), ep) == candidates.end())
        candidates.push_back(ep);
    }
  }

  std::string lastError;
  for (const tcp::endpoint& ep : candidates) {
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
  std::string host;
  unsigned short number = 0;
  std::string error = parseAddress(ioc, address, &host, &number);
  if (!error.empty()) return error;
  error_code ec;
  tcp::resolver resolver(ioc);
  auto flags = tcp::resolver::passive | (host.empty() ? tcp::resolver::numeric_host : tcp::resolver::flags());
  // All interfaces: IPv6 with IPv4 mapped in, or IPv4 alone; 127.0.0.1
  // reaches either.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, std::to_string(number), flags, ec);
  if (ec) return "lookup " + (host.empty() ? "port " + std::to_string(number) : host) + ": " + ec.message();
  if (results.empty()) return "no address to dial";
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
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

base::Error CheckAddress(const std::string& address) {
  std::string error;
  try {
    net::io_context ioc;
    std::string host;
    unsigned short number = 0;
    error = parseAddress(ioc, address, &host, &number);
  } catch (const std::exception& e) {
    error = e.what();  // out of memory
  }
  if (error.empty()) return {};
  return base::Error(error);
}

base::Error OpenAcceptors(net::io_context& ioc, const std::string& address,
                          std::vector<tcp::acceptor>* out) {
  std::string error = openAll(ioc, address, out);
  if (error.empty()) return {};
  out->clear();
  return base::Error("listen tcp " + address + ": " + error);
}

}  // namespace web
