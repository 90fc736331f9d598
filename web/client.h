// Who a request comes from, as far as taking turns on the worker pool
// goes. It decides nothing else: no answer depends on it.
//
// Normally the client is the peer's address. An IPv6 address counts by
// its /64, since one host usually holds a whole one, and an IPv4-mapped
// address as the IPv4 one. A peer that is loopback or private (127/8,
// 10/8, 172.16/12, 192.168/16, ::1, fc00::/7) is taken for a proxy: a
// reverse proxy on the same host, or a container bridge. The client is
// then the rightmost X-Forwarded-For entry that is not such an address
// itself (the leftmost when all are); entries may carry a port
// ("1.2.3.4:80", "[2001:db8::1]:80"), whatever is left of the chosen one
// is ignored, and a chosen entry that is no address leaves the peer.
#pragma once

#include <cstdint>
#include <string_view>

namespace web {

// An IPv4 address as its IPv4-mapped IPv6 form; an IPv6 one as its first
// 64 bits, the rest zero. The two never meet: a mapped address has bits
// in `low`, a /64 none.
struct ClientKey {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct Peer {
  ClientKey key;
  bool proxy = false;  // loopback or private: its X-Forwarded-For counts
};

// The peer of a connection, from the socket's remote address (sockaddr_in
// or sockaddr_in6); any other family gives the zero key, not a proxy.
Peer PeerOf(const void* sockaddr, size_t length);

// The client of a request from `peer`, with its X-Forwarded-For field
// (repeated lines joined by commas; empty when absent).
ClientKey ClientOf(const Peer& peer, std::string_view forwardedFor);

// True when `client`, as ClientOf gave it for `peer`, is the proxy's own
// address standing for its clients, because X-Forwarded-For was missing
// or unusable: it may be every visitor at once.
bool IsProxyItself(const Peer& peer, const ClientKey& client);

// The network a client belongs to, for taking turns: an IPv6 key's /56,
// which one household or host is often given whole; an IPv4 key itself.
ClientKey NetworkOf(const ClientKey& client);

// One address as X-Forwarded-For writes it, port allowed; false when it
// is none. Exposed for tests.
bool ParseForwardedAddress(std::string_view entry, Peer* out);

}  // namespace web
