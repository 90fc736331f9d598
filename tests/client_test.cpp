#include "web/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "web/own_addresses.h"

namespace {

web::Peer peer(const std::string& address,
               std::shared_ptr<const web::OwnAddresses> own = nullptr) {
  if (address.find(':') == std::string::npos) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &in.sin_addr), 1) << address;
    return web::PeerOf(&in, sizeof in, std::move(own));
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr), 1) << address;
  return web::PeerOf(&in6, sizeof in6, std::move(own));
}

web::ClientKey key(const std::string& address) { return peer(address).key; }

TEST(Client, PeerIsTheClientUnlessItIsAProxy) {
  struct Case {
    const char* peer;
    bool proxy;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},  {"10.1.2.3", true},
      {"172.16.0.1", true},    {"172.31.255.1", true}, {"172.32.0.1", false},
      {"192.168.7.7", true},   {"192.169.0.1", false}, {"203.0.113.5", false},
      {"::1", true},           {"fc00::1", true},      {"fd12:3456::1", true},
      {"fe80::1", false},      {"2001:db8::1", false}, {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(peer(c.peer).proxy, c.proxy);
    // A peer that is no proxy is the client whatever it forwards.
    if (!c.proxy) {
      EXPECT_EQ(web::ClientOf(peer(c.peer), "198.51.100.1"), key(c.peer));
    }
  }
  // An IPv6 host counts by its /64; a mapped IPv4 one as itself.
  EXPECT_EQ(key("2001:db8:1:2:aaaa::1"), key("2001:db8:1:2:bbbb::2"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("::ffff:8.8.8.8"), key("8.8.8.8"));
  EXPECT_NE(key("8.8.8.8"), key("8.8.8.9"));
  EXPECT_NE(key("::"), key("0.0.0.0"));
}

TEST(Client, ForwardedForBehindAProxy) {
  const std::string overlong = std::string(60'000, '1') + ", 198.51.100.9";
  std::string manyHops;
  for (int i = 0; i < 2000; ++i) manyHops += "10.0.0.1, ";
  manyHops += "10.0.0.2";
  struct Case {
    const char* peer;
    std::string forwardedFor;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},  // none: the proxy itself
      {"127.0.0.1", "203.0.113.7", "203.0.113.7"},
      // Spoofed entries left of the one the proxy added don't count.
      {"127.0.0.1", "6.6.6.6, 203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "garbage!!, 203.0.113.7", "203.0.113.7"},
      // Private hops (a container bridge, a second proxy) are passed over.
      {"10.0.0.1", "203.0.113.7, 192.168.1.1, 172.16.0.9", "203.0.113.7"},
      {"172.17.0.1", "1.1.1.1, 203.0.113.7, 10.0.0.5, ::1", "203.0.113.7"},
      // All trusted: the leftmost.
      {"127.0.0.1", "192.168.1.20, 10.0.0.1", "192.168.1.20"},
      {"127.0.0.1", manyHops, "10.0.0.1"},
      // Ports, brackets, IPv6 by its /64, mapped IPv4 as itself.
      {"127.0.0.1", "203.0.113.7:4711", "203.0.113.7"},
      {"127.0.0.1", "[2001:db8::1]:80", "2001:db8::ffff"},
      {"127.0.0.1", "[2001:db8::1]", "2001:db8::2"},
      {"::1", "2001:db8:0:0:1::1", "2001:db8::"},
      {"::1", "::ffff:203.0.113.7", "203.0.113.7"},
      {"::ffff:127.0.0.1", "203.0.113.7", "203.0.113.7"},
      // Repeated lines, joined; empty elements and spaces.
      {"127.0.0.1", "6.6.6.6,203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", " , 203.0.113.7 ,, ", "203.0.113.7"},
      // A chosen entry that is no address leaves the peer.
      {"127.0.0.1", "203.0.113.7, unknown", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7:http", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7:", "127.0.0.1"},
      {"127.0.0.1", "2001:db8::1:80:", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::1", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::1]x", "127.0.0.1"},
      {"127.0.0.1", "[203.0.113.7]", "127.0.0.1"},
      {"127.0.0.1", "fe80::1%eth0", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.7/24", "127.0.0.1"},
      {"127.0.0.1", std::string("203.0.113.7\0", 12), "127.0.0.1"},
      {"127.0.0.1", overlong, "198.51.100.9"},
      {"127.0.0.1", std::string(60'000, '1'), "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " | " + c.forwardedFor.substr(0, 80));
    EXPECT_EQ(web::ClientOf(peer(c.peer), c.forwardedFor), key(c.client));
  }
}

// A host with a public IPv4 address and one IPv6 address in a /64 it
// shares (a VPS provider's, say).
std::shared_ptr<const web::OwnAddresses> vps() {
  auto own = std::make_shared<web::OwnAddresses>();
  for (const char* a : {"2001:db8:1:2::5", "198.51.100.1", "127.0.0.1", "::1"})
    own->sorted.push_back(peer(a).address);
  std::sort(own->sorted.begin(), own->sorted.end());
  return own;
}

TEST(Client, OwnAddressesAreAProxyMatchedWhole) {
  struct Case {
    const char* peer;
    std::string forwardedFor;
    const char* client;
    bool proxyItself;
  } cases[] = {
      // The host's own public address (pasta, or a proxy on the host that
      // connects to it): like loopback.
      {"198.51.100.1", "203.0.113.7", "203.0.113.7", false},
      {"198.51.100.1", "6.6.6.6, 203.0.113.7", "203.0.113.7", false},
      {"::ffff:198.51.100.1", "203.0.113.7", "203.0.113.7", false},
      {"198.51.100.1", "", "198.51.100.1", true},
      {"198.51.100.1", "unknown", "198.51.100.1", true},
      {"2001:db8:1:2::5", "[2001:db8:9::1]:443", "2001:db8:9::", false},
      // Its neighbours, in its /24 or its /64, are clients like any other.
      {"198.51.100.2", "203.0.113.7", "198.51.100.2", false},
      {"2001:db8:1:2::6", "203.0.113.7", "2001:db8:1:2::", false},
      // An own address among the entries is a trusted hop; its /64 is not.
      {"127.0.0.1", "6.6.6.6, 203.0.113.7, 198.51.100.1", "203.0.113.7", false},
      {"127.0.0.1", "203.0.113.7, 2001:db8:1:2::5", "203.0.113.7", false},
      {"127.0.0.1", "203.0.113.7, 2001:db8:1:2::6", "2001:db8:1:2::", false},
      {"127.0.0.1", "198.51.100.1", "198.51.100.1", false},  // all trusted: the leftmost
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " | " + c.forwardedFor);
    web::Peer p = peer(c.peer, vps());
    web::ClientKey client = web::ClientOf(p, c.forwardedFor);
    EXPECT_EQ(client, key(c.client));
    EXPECT_EQ(web::IsProxyItself(p, client), c.proxyItself);
  }
  // Without its own addresses known, the host's address is a public client.
  EXPECT_FALSE(peer("198.51.100.1").proxy);
  EXPECT_EQ(web::ClientOf(peer("198.51.100.1"), "203.0.113.7"), key("198.51.100.1"));
}

TEST(Client, NetworksAreSlash56ForIPv6AndTheAddressForIPv4) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:aa00::1", "2001:db8:aa00:ff::1", true},  // 256 /64s of one /56
      {"2001:db8:aa00:12::1", "2001:db8:aa00:12:ffff::2", true},
      {"2001:db8:aa00:ff::1", "2001:db8:aa00:100::1", false},
      {"2001:db8:aa01::1", "2001:db8:aa00::1", false},  // a /48's other /56s
      {"203.0.113.7", "203.0.113.8", false},
      {"203.0.113.7", "::ffff:203.0.113.7", true},
      {"0.0.0.0", "::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
    EXPECT_EQ(web::NetworkOf(key(c.a)) == web::NetworkOf(key(c.b)), c.same);
  }
  EXPECT_EQ(web::NetworkOf(key("203.0.113.7")), key("203.0.113.7"));
  // An entry behind a proxy counts by its network the same.
  EXPECT_EQ(web::NetworkOf(web::ClientOf(peer("198.51.100.1", vps()), "2001:db8:aa00:12::1")),
            web::NetworkOf(key("2001:db8:aa00:34::9")));
}

TEST(Client, ReadsThisMachinesAddresses) {
  web::OwnAddresses own;
  ASSERT_FALSE(web::ReadOwnAddresses(&own));
  EXPECT_TRUE(web::IsOwn(own, peer("127.0.0.1").address));
  EXPECT_FALSE(web::IsOwn(own, peer("192.0.2.254").address));
  EXPECT_TRUE(std::is_sorted(own.sorted.begin(), own.sorted.end()));
}

}  // namespace
