// This machine's own addresses, for web/client.h's rule that a peer at one
// of them is a proxy. They are read with getifaddrs on a thread of their
// own, never on an I/O thread: once at start, and again when a peer is
// none of them (a miss), at most once a second. So an address that DHCP
// or the owner adds while the server runs is followed within about a
// second of the first connection from it; that connection, and any that
// came before the read, keep what they were found to be.
#pragma once

#include <memory>

#include "base/error.h"
#include "web/client.h"

namespace web {

// Starts the reading thread, unless it runs already, and waits for its
// first read. Call it before serving; without it the first miss starts
// the thread, and peers until its read are judged against none.
void WatchOwnAddresses();

// The addresses of the last read; empty before the first. Never blocks on
// a read.
std::shared_ptr<const OwnAddresses> CurrentOwnAddresses();

// Asks for a fresh read (at most one a second) and returns at once.
void RereadOwnAddresses();

// The peer of connected socket `fd`, judged against the current own
// addresses; a peer that is no proxy asks for a fresh read. The zero peer
// when the socket has none.
Peer PeerOfSocket(int fd);

// Reads the addresses of this machine's interfaces now, every family but
// IPv4 and IPv6 left out. Exposed for tests.
base::Error ReadOwnAddresses(OwnAddresses* out);

}  // namespace web
