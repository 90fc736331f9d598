// Who a request comes from, as far as taking turns on the worker pool
// goes. It decides nothing else: no answer depends on it.
//
// Normally the client is the peer's address. An IPv6 address counts by
// its /64, since one host usually holds a whole one, and an IPv4-mapped
// address as the IPv4 one. A peer that is loopback or private (127/8,
// 10/8, 172.16/12, 192.168/16, ::1, fc00::/7) is taken for a proxy: a
// reverse proxy on the same host, or a container bridge. So is a peer at
// one of this machine's own addresses, matched whole (never by its /64,
// which may hold the owner's LAN or other tenants): a proxy on the same
// host that reaches the server by its public address, or a rootless port
// forwarder (pasta) that gives the container the host's address and makes
// every connection come from it. The client is then the rightmost
// X-Forwarded-For entry that is not such an address itself (the leftmost
// when all are); entries may carry a port
// ("1.2.3.4:80", "[2001:db8::1]:80"), whatever is left of the chosen one
// is ignored, and a chosen entry that is no address leaves the peer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace web {

// An IPv4 address as its IPv4-mapped IPv6 form; an IPv6 one as its first
// 64 bits, the rest zero. The two never meet: a mapped address has bits
// in `low`, a /64 none.
struct ClientKey {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

// A whole address, 16 bytes; an IPv4 one in its IPv4-mapped form.
using Address = std::array<uint8_t, 16>;

// This machine's own addresses, as its interfaces had them when read
// (web/own_addresses.h), sorted.
struct OwnAddresses {
  std::vector<Address> sorted;
};

bool IsOwn(const OwnAddresses& own, const Address& address);

struct Peer {
  ClientKey key;
  // Loopback, private or one of `own`: its X-Forwarded-For counts.
  bool proxy = false;
  Address address{};
  // The own addresses it was judged against, for the X-Forwarded-For
  // entries too; null when none were known.
  std::shared_ptr<const OwnAddresses> own;
};

// The peer of a connection, from the socket's remote address (sockaddr_in
// or sockaddr_in6), judged against `own` (null: no own addresses known);
// any other family gives the zero key, not a proxy.
Peer PeerOf(const void* sockaddr, size_t length,
            std::shared_ptr<const OwnAddresses> own = nullptr);

// The client of a request from `peer`, with its X-Forwarded-For field
// (repeated lines joined by commas; empty when absent). An entry at one
// of the peer's own addresses is a trusted hop like a private one.
ClientKey ClientOf(const Peer& peer, std::string_view forwardedFor);

// True when `client`, as ClientOf gave it for `peer`, is the proxy's own
// address standing for its clients, because X-Forwarded-For was missing
// or unusable: it may be every visitor at once.
bool IsProxyItself(const Peer& peer, const ClientKey& client);

// The network a client belongs to, for taking turns: an IPv6 key's /56,
// which one household or host is often given whole; an IPv4 key itself.
ClientKey NetworkOf(const ClientKey& client);

// One address as X-Forwarded-For writes it, port allowed; false when it
// is none. Only the private rule sets `proxy` here. Exposed for tests.
bool ParseForwardedAddress(std::string_view entry, Peer* out);

}  // namespace web
