#include "web/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace web {
namespace {

struct Watch {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<const OwnAddresses> current = std::make_shared<OwnAddresses>();
  bool wanted = false;  // a read asked for and not yet begun
  bool started = false;
  bool readOnce = false;
};

Watch& watch() {
  static Watch* w = new Watch;  // never destroyed: its thread outlives main
  return *w;
}

// Reads whenever asked, then rests a second, so that a stream of misses
// (every public client's connection is one) costs one read a second.
void readLoop(Watch& w) {
  for (;;) {
    {
      std::unique_lock lock(w.mutex);
      w.wake.wait(lock, [&] { return w.wanted; });
      w.wanted = false;
    }
    auto read = std::make_shared<OwnAddresses>();
    // A failed read (out of memory, say) keeps the last one.
    bool ok = !ReadOwnAddresses(read.get());
    {
      std::lock_guard lock(w.mutex);
      if (ok) w.current = std::move(read);
      w.readOnce = true;
    }
    w.wake.notify_all();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// With w.mutex held.
void startLocked(Watch& w) {
  if (w.started) return;
  w.started = true;
  w.wanted = true;
  std::thread([&w] { readLoop(w); }).detach();
}

}  // namespace

base::Error ReadOwnAddresses(OwnAddresses* out) {
  ifaddrs* list = nullptr;
  // The category's text, not strerror's buffer shared between threads.
  if (::getifaddrs(&list) != 0)
    return base::Error("getifaddrs: " + std::generic_category().message(errno));
  out->sorted.clear();
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    size_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    out->sorted.push_back(PeerOf(i->ifa_addr, length).address);
  }
  ::freeifaddrs(list);
  std::sort(out->sorted.begin(), out->sorted.end());
  out->sorted.erase(std::unique(out->sorted.begin(), out->sorted.end()), out->sorted.end());
  return {};
}

void WatchOwnAddresses() {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  startLocked(w);
  w.wake.notify_all();
  w.wake.wait(lock, [&] { return w.readOnce; });
}

std::shared_ptr<const OwnAddresses> CurrentOwnAddresses() {
  Watch& w = watch();
  std::lock_guard lock(w.mutex);
  return w.current;
}

void RereadOwnAddresses() {
  Watch& w = watch();
  {
    std::lock_guard lock(w.mutex);
    startLocked(w);
    if (w.wanted) return;
    w.wanted = true;
  }
  w.wake.notify_all();
}

Peer PeerOfSocket(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  Peer peer = PeerOf(&address, length, CurrentOwnAddresses());
  if (!peer.proxy) RereadOwnAddresses();
  return peer;
}

}  // namespace web
