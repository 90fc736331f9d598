/*
 * Turns a socket address or an X-Forwarded-For entry into a Peer, and picks from them the key a
 * request is counted under. Both sources end in fromV4 or fromV6, so an address gets the same key
 * and private-range verdict either way. PeerOf adds the own-address check and keeps that list in
 * the Peer, where ClientOf reads it again for the hops. Nothing is kept between calls.
 */
#include "web/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace web {
namespace {

Peer fromV4(const uint8_t* a) {
  Peer p;
  p.address[10] = p.address[11] = 0xff;
  std::memcpy(p.address.data() + 12, a, 4);
  p.key.low = uint64_t{0xffff} << 32 | uint64_t{a[0]} << 24 | uint64_t{a[1]} << 16 |
              uint64_t{a[2]} << 8 | a[3];
  p.proxy = a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
            (a[0] == 192 && a[1] == 168);
  return p;
}

Peer fromV6(const uint8_t* a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Must come first: as plain IPv6, every mapped address would get the same all-zero /64 key.
  if (std::memcmp(a, kMapped, sizeof kMapped) == 0) return fromV4(a + 12);
  Peer p;
  std::memcpy(p.address.data(), a, 16);
  for (int i = 0; i < 8; ++i) p.key.high = p.key.high << 8 | a[i];
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  p.proxy = std::memcmp(a, kLoopback, sizeof kLoopback) == 0 || (a[0] & 0xfe) == 0xfc;
  return p;
}

// inet_pton wants a terminated string; no address is longer than this.
bool parse(int family, std::string_view text, Peer* out) {
  char buf[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  uint8_t bytes[16];
  if (::inet_pton(family, buf, bytes) != 1) return false;
  *out = family == AF_INET ? fromV4(bytes) : fromV6(bytes);
  return true;
}

bool isPort(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool IsOwn(const OwnAddresses& own, const Address& address) {
  return std::binary_search(own.sorted.begin(), own.sorted.end(), address);
}

Peer PeerOf(const void* address, size_t length, std::shared_ptr<const OwnAddresses> own) {
  // The copy gives the casts below an aligned object; the length checks keep a truncated address
  // from being read as zeros.
  sockaddr_storage storage{};
  std::memcpy(&storage, address, std::min(length, sizeof storage));
  Peer p;
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    p = fromV4(reinterpret_cast<const uint8_t*>(&in.sin_addr));
  } else if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    p = fromV6(in6.sin6_addr.s6_addr);
  } else {
    return {};
  }
  if (own != nullptr) {
    // Has to run before `own` is moved from.
    p.proxy = p.proxy || IsOwn(*own, p.address);
    p.own = std::move(own);
  }
  return p;
}

bool ParseForwardedAddress(std::string_view entry, Peer* out) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return false;
    return parse(AF_INET6, entry.substr(1, close - 1), out);
  }
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return parse(AF_INET, entry, out);
  // One colon: IPv4 and a port. More: an IPv6 address without brackets,
  // which can't carry a port.
  if (entry.find(':', colon + 1) == std::string_view::npos)
    return isPort(entry.substr(colon + 1)) && parse(AF_INET, entry.substr(0, colon), out);
  return parse(AF_INET6, entry, out);
}

ClientKey ClientOf(const Peer& peer, std::string_view forwardedFor) {
  if (!peer.proxy) return peer.key;
  // From the right, past the proxies' own hops; every proxy appends the
  // address it took the request from, so only the entries left of the
  // last trusted one can be made up.
  std::string_view list = forwardedFor;
  bool any = false;
  Peer last;  // the leftmost trusted entry so far
  while (!list.empty()) {
    size_t comma = list.rfind(',');
    std::string_view entry =
        base::TrimSpaceAndTab(comma == std::string_view::npos ? list : list.substr(comma + 1));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
    if (entry.empty()) continue;  // an empty list element counts for nothing
    Peer hop;
    if (!ParseForwardedAddress(entry, &hop)) return peer.key;
    // Parsing sets `proxy` by the private ranges only, so own addresses are checked here.
    if (!hop.proxy && !(peer.own != nullptr && IsOwn(*peer.own, hop.address))) return hop.key;
    last = hop;
    any = true;
  }
  return any ? last.key : peer.key;
}

bool IsProxyItself(const Peer& peer, const ClientKey& client) {
  // Without the `proxy` test every direct client would match, since ClientOf returns its peer.key
  // unchanged.
  return peer.proxy && client == peer.key;
}

ClientKey NetworkOf(const ClientKey& client) {
  if (client.low != 0) return client;  // IPv4
  // Clears the /64's last byte: 2001:db8:0:12ab:: becomes 2001:db8:0:1200::.
  return {client.high & ~uint64_t{0xff}, 0};
}

}  // namespace web
