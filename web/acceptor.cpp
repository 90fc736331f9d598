#include "web/acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "web/session.h"

namespace web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr int kAcceptBatch = 64;  // connections taken from one listener before the next
// Idle connections being closed for newcomers past the cap at one time:
// each newcomer holds a descriptor meanwhile, well within the reserve.
constexpr size_t kMaxDrains = 16;

// The accepting thread's own: the listeners, and whose turn is next.
class Acceptor {
 public:
  Acceptor(std::vector<tcp::acceptor>& listeners, std::vector<std::unique_ptr<Loop>>& loops,
           Shared& shared, size_t maxConnections)
      : listeners_(listeners), loops_(loops), shared_(shared), maxConnections_(maxConnections) {}

  [[noreturn]] void Run() {
    std::vector<pollfd> waits;
    std::vector<tcp> protocols;
    for (tcp::acceptor& listener : listeners_) {
      error_code ec;
      listener.non_blocking(true, ec);
      protocols.push_back(listener.local_endpoint(ec).protocol());
      // Taken out of the event loop it was opened on, which would
      // otherwise wake for every new connection with nothing to do.
      int fd = listener.release(ec);
      waits.push_back(pollfd{ec ? listener.native_handle() : fd, POLLIN, 0});
    }
    for (;;) {
      if (::poll(waits.data(), waits.size(), -1) < 0) continue;  // interrupted
      for (size_t i = 0; i < waits.size(); ++i) {
        if (waits[i].revents != 0) acceptQueued(waits[i].fd, protocols[i]);
      }
    }
  }

 private:
  // Takes what is queued on `listener` now, a batch at most, so that no
  // listener waits on another's crowd.
  void acceptQueued(int listener, tcp protocol) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // drained
        // A client that left meanwhile, or a network error of its own
        // (which accept4 passes on): on to the next one.
        if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO || errno == ENETDOWN ||
            errno == ENETUNREACH || errno == EHOSTDOWN || errno == EHOSTUNREACH ||
            errno == ENONET || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
          continue;
        // Out of descriptors or memory, or a listener in a bad way: back
        // off briefly rather than spin on a queue that stays ready.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      }
      // Past the cap, a newcomer takes the place of a connection idle
      // on some loop, as nginx drains its keep-alive connections: a cap
      // that only refused would let one client's idle connections keep
      // everyone else out. It is refused, closed at once so that accept
      // never runs dry, only when none is idle.
      Loop* loop = loops_[next_].get();
      size_t draining = shared_.draining.load();
      bool drain = shared_.counters.connections.load() >= maxConnections_ + draining;
      if (drain) {
        loop = draining < kMaxDrains ? loopWithIdle() : nullptr;
        if (loop == nullptr) {
          ::close(fd);
          continue;
        }
        shared_.draining.fetch_add(1);
      } else {
        next_ = (next_ + 1) % loops_.size();
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      shared_.counters.connections.fetch_add(1);
      try {
        net::post(loop->context, [fd, protocol, loop, drain, &shared = shared_] {
          if (drain && !closeIdle(*loop, shared)) {
            ::close(fd);
            shared.counters.connections.fetch_sub(1);
            return;
          }
          adopt(fd, protocol, *loop, shared);
        });
      } catch (...) {  // out of memory
        ::close(fd);
        shared_.counters.connections.fetch_sub(1);
        if (drain) shared_.draining.fetch_sub(1);
      }
    }
  }

  // The loop whose first idle connection has been idle longest, if any
  // loop has one.
  Loop* loopWithIdle() {
    Loop* oldest = nullptr;
    Clock::rep since = 0;
    for (auto& loop : loops_) {
      // A hint only (see Share::IdleCount): a stale value picks a worse
      // loop, never a wrong close.
      if (loop->share.IdleCount() == 0) continue;
      Clock::rep first = loop->share.OldestIdle();
      if (oldest == nullptr || first < since) {
        oldest = loop.get();
        since = first;
      }
    }
    return oldest;
  }

  // On `loop`: closes its longest-idle connection for a newcomer past the
  // cap. False if none is idle any more.
  static bool closeIdle(Loop& loop, Shared& shared) {
    shared.draining.fetch_sub(1);
    return loop.share.CloseLongestIdle();
  }

  // On the connection's own loop, which registers it with its event loop.
  static void adopt(int fd, tcp protocol, Loop& loop, Shared& shared) {
    Session::Socket socket(loop.context);
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      shared.counters.connections.fetch_sub(1);
      return;
    }
    std::shared_ptr<Session> session;
    try {
      session = std::make_shared<Session>(std::move(socket), shared, loop);
    } catch (...) {  // out of memory: the socket closes with `socket`
      shared.counters.connections.fetch_sub(1);
      return;
    }
    session->Start();
  }

  std::vector<tcp::acceptor>& listeners_;
  std::vector<std::unique_ptr<Loop>>& loops_;
  Shared& shared_;
  size_t maxConnections_;
  size_t next_ = 0;
};

}  // namespace

void RunAcceptor(std::vector<tcp::acceptor>& listeners, std::vector<std::unique_ptr<Loop>>& loops,
                 Shared& shared, size_t maxConnections) {
  Acceptor(listeners, loops, shared, maxConnections).Run();
}

}  // namespace web
