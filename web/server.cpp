#include "web/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "logging/log.h"
#include "web/answer.h"
#include "web/listen.h"
#include "web/parser.h"

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kInbox = 1024;                   // where a whole request is read
constexpr size_t kReadChunk = size_t{16} * 1024;  // more of an unfinished one
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kRetryAfter = std::chrono::seconds(1);  // as the 503 says
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Descriptors kept free for the listeners, the catalogue, the event loops.
constexpr size_t kReservedDescriptors = 64;

// What every session shares.
struct Shared {
  const Router& router;
  WorkerPool& workers;
  ServerLimits limits;
  Clock::duration shortestLimit;       // the least of the timeouts
  std::atomic<size_t> buffered{0};     // bytes held for unfinished requests
  std::atomic<size_t> connections{0};  // open sessions
};

class Session;

// The state of one I/O thread, which runs one event loop: its sessions
// that hold bytes of an unfinished request, oldest first, to be closed
// first when the buffer budget runs out.
struct LoopState {
  Session* oldest = nullptr;
  Session* newest = nullptr;
};

thread_local LoopState loopState;

// Bytes a string holds on the heap (none while its text fits inline).
size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Shared& shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

  // Runs on the session's own loop, like every other step.
  ~Session() {
    releaseBuffers();
    shared_.connections.fetch_sub(1);
  }

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      self->deadline_ = Clock::now() + self->shared_.limits.idleTimeout;
      self->armTimer();
      self->waitForRequest();
    });
  }

 private:
  // ---- Time limits --------------------------------------------------------
  // One timer per connection enforces every limit. Each step only moves
  // deadline_; the timer is never set further ahead than the shortest
  // limit, so it always fires before any deadline a later step can set,
  // and then checks and re-arms. Re-arming per step instead made every
  // request reprogram the loop's timerfd, twice.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (deadline_ < timer_.expiry()) armTimer();  // only the short linger
  }
  void setDeadline(Clock::duration limit) { setDeadline(Clock::now() + limit); }

  void armTimer() {
    timer_.expires_at(std::min(deadline_, Clock::now() + shared_.shortestLimit));
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->onTimer();
    });
  }

  void onTimer() {
    if (Clock::now() < deadline_) return armTimer();
    if (paused_) {  // a pause, not a limit: read on
      auto self = std::move(paused_);
      waitForRequest();
      return armTimer();
    }
    close();  // the pending read or write ends with an error
  }

  // ---- Reading ------------------------------------------------------------
  // Between requests: wait (at most idleTimeout) for the next one's first
  // bytes, unless a pipelined request is already buffered.
  void waitForRequest() {
    if (!pending_.empty()) return parsePending();
    releaseBuffers();
    setDeadline(shared_.limits.idleTimeout);
    awaitBytes();
  }

  // A request that arrives whole (the usual case) is read into the inbox
  // and parsed there, so the connection holds no buffer of its own; only
  // the rest of an unfinished request goes to pending_. A read, rather
  // than a wait for readability, also spares the event loop re-arming the
  // socket (an epoll_ctl) for every request.
  void awaitBytes() {
    if (pending_.empty()) {
      socket_.async_read_some(net::buffer(inbox_),
                              beast::bind_front_handler(&Session::onInbox, shared_from_this()));
      return;
    }
    size_t old = pending_.size();
    pending_.resize(old + kReadChunk);
    if (!holdWithinBudget()) return refuse(503);
    socket_.async_read_some(net::buffer(pending_.data() + old, kReadChunk),
                            beast::bind_front_handler(&Session::onPending, shared_from_this(), old));
  }

  void onInbox(error_code ec, size_t n) {
    if (ec) return close();  // the peer left (perhaps mid-request) or the socket failed
    size_t used = feed(std::string_view(inbox_.data(), n));
    if (used < n && !refused()) pending_.assign(inbox_.data() + used, n - used);
    afterFeed();
  }

  void onPending(size_t old, error_code ec, size_t n) {
    if (ec) return close();  // pending_ may be gone already: leave it alone
    pending_.resize(old + n);
    parsePending();
  }

  void parsePending() {
    size_t used = feed(pending_);
    pending_.erase(0, used);
    afterFeed();
  }

  // Offers `bytes` to the request being read, starting one if none is.
  size_t feed(std::string_view bytes) {
    if (!parser_) {
      clearRequest();
      parser_.emplace(&req_, ParseLimits{shared_.limits.headLimit, shared_.limits.bodyLimit});
      setDeadline(shared_.limits.headTimeout);  // one deadline for the whole head
      bodyDeadline_.reset();
    }
    return parser_->Feed(bytes);
  }

  bool refused() const { return parser_ && parser_->Refusal() != 0; }

  void afterFeed() {
    if (refused()) return refuse(parser_->Refusal());
    // Bytes held for a piece the parser can't take yet (a head, a chunk
    // line, the trailers): never more than a head's worth.
    if (pending_.size() > shared_.limits.headLimit) return refuse(431);
    if (!holdWithinBudget()) return refuse(503);
    if (parser_->Done()) return dispatch();
    if (parser_->HeadDone() && !bodyDeadline_) {
      // The whole body within bodyTimeout of the head, however it trickles.
      bodyDeadline_ = Clock::now() + shared_.limits.bodyTimeout;
      setDeadline(*bodyDeadline_);
      if (parser_->Info().expectContinue) return sendContinue();
    }
    awaitBytes();
  }

  void sendContinue() {
    setDeadline(shared_.limits.ioTimeout);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->close();
                       self->setDeadline(*self->bodyDeadline_);
                       self->awaitBytes();
                     });
  }

  // ---- The buffer budget --------------------------------------------------
  // Counts this connection's buffers against the server-wide budget. When
  // the total passes it, closes the connections on this loop whose
  // unfinished requests began first; false if that was not enough.
  bool holdWithinBudget() {
    updateCharge();
    while (shared_.buffered.load(std::memory_order_relaxed) > shared_.limits.bufferBudget) {
      Session* victim = loopState.oldest;
      if (victim == nullptr || victim == this) return false;
      victim->close();
    }
    return true;
  }

  void updateCharge() {
    size_t now = heapBytes(pending_) + heapBytes(req_.body);
    if (now > charged_) shared_.buffered.fetch_add(now - charged_, std::memory_order_relaxed);
    else shared_.buffered.fetch_sub(charged_ - now, std::memory_order_relaxed);
    charged_ = now;
    if (charged_ > 0 && !listed_) list();
    if (charged_ == 0 && listed_) unlist();
  }

  void list() {
    prev_ = loopState.newest;
    next_ = nullptr;
    (prev_ != nullptr ? prev_->next_ : loopState.oldest) = this;
    loopState.newest = this;
    listed_ = true;
  }

  void unlist() {
    (prev_ != nullptr ? prev_->next_ : loopState.oldest) = next_;
    (next_ != nullptr ? next_->prev_ : loopState.newest) = prev_;
    prev_ = next_ = nullptr;
    listed_ = false;
  }

  void clearRequest() {
    req_.method.clear();
    req_.path.clear();
    req_.query.clear();
    req_.contentType.clear();
    req_.host.clear();
    req_.origin.clear();
    req_.secFetchSite.clear();
    if (heapBytes(req_.body) > 0) req_.body = std::string();
    else req_.body.clear();
  }

  void releaseBuffers() {
    parser_.reset();
    std::string().swap(pending_);
    std::string().swap(req_.body);
    updateCharge();
  }

  // ---- Answering ----------------------------------------------------------
  void dispatch() {
    RequestInfo info = parser_->Info();
    parser_.reset();
    const Route* route = Match(shared_.router, req_.path);
    if (route != nullptr && route->onWorkerPool != nullptr && route->onWorkerPool(req_))
      return runOnWorkerPool(route, info);
    Response res = Handle(route, req_);
    clearRequest();
    updateCharge();
    respond(std::move(res), info);
  }

  void runOnWorkerPool(const Route* route, const RequestInfo& info) {
    // The connection waits without a deadline while its job does.
    deadline_ = Clock::time_point::max();
    Request req = std::move(req_);
    clearRequest();
    updateCharge();
    auto self = shared_from_this();
    Job job = [self, route, req = std::move(req), info](bool expired) {
      // Whatever happens, the last word goes back to the connection's own
      // loop, so the session is never touched or destroyed here.
      auto back = [&self](auto step) { net::post(self->socket_.get_executor(), std::move(step)); };
      if (self->peerGone_.load()) return back([self] {});  // dropped before the slow part
      if (expired) return back([self, info] { self->answerBusy(info); });
      try {
        Response res = Handle(route, req);
        back([self, res = std::move(res), info]() mutable { self->respond(std::move(res), info); });
      } catch (const std::exception& e) {
        logging::LogError("Dropped a connection after an unexpected error:", e.what());
        back([self] { self->close(); });
      }
    };
    if (!TryPost(shared_.workers, std::move(job))) return answerBusy(info);
    watchPeer();
  }

  // While its job waits, notice a client that hangs up, so the job can be
  // dropped. A client that sends its next request meanwhile is still there.
  void watchPeer() {
    watching_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!self->watching_ || ec) return;
      char byte;
      ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return self->watchPeer();
      self->watching_ = false;
      if (n > 0) return;  // pipelined bytes: read after the answer
      self->peerGone_.store(true);
      self->close();
    });
  }

  void stopWatching() {
    if (!watching_) return;
    watching_ = false;
    error_code ignored;
    socket_.cancel(ignored);  // only the watch is pending now
  }

  void answerBusy(const RequestInfo& info) {
    stopWatching();
    out_.emplace();
    PrepareError(503, info, info.keepAlive, &*out_);
    pauseAfterWrite_ = true;
    write();
  }

  void respond(Response&& res, const RequestInfo& info) {
    stopWatching();
    out_.emplace();
    Prepare(std::move(res), info, &*out_);
    write();
  }

  // Answers with the server's own error and closes the connection.
  void refuse(unsigned status) {
    RequestInfo info;
    if (parser_) info = parser_->Info();
    releaseBuffers();
    out_.emplace();
    PrepareError(status, info, false, &*out_);
    write();
  }

  void write() {
    setDeadline(shared_.limits.ioTimeout);
    net::async_write(socket_, out_->Buffers(),
                     beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  }

  void onWritten(error_code ec, size_t) {
    if (ec) return close();
    bool keepAlive = out_->keepAlive;
    // Destroyed, not cleared: a cleared string keeps its capacity, and every
    // idle connection would hold a page's worth of it.
    out_.reset();
    if (!keepAlive) return lingerClose();
    if (pauseAfterWrite_) {
      // The 503 said "Retry-After: 1": the connection's next request is read
      // only then. A client that resubmits at once would otherwise keep an
      // I/O thread busy refusing it, and the I/O threads come before
      // bcrypt's, so a flood of refusals would starve the very sign-ins
      // the queue holds.
      pauseAfterWrite_ = false;
      paused_ = shared_from_this();  // nothing else holds the session meanwhile
      return setDeadline(kRetryAfter);
    }
    waitForRequest();
  }

  // ---- Closing ------------------------------------------------------------
  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the answer before the client reads it. So stop sending,
  // then discard input for a short while before closing.
  void lingerClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    releaseBuffers();
    setDeadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(inbox_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    watching_ = false;
    releaseBuffers();
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  Clock::time_point deadline_;
  std::optional<Clock::time_point> bodyDeadline_;
  Shared& shared_;
  std::array<char, kInbox> inbox_;
  std::string pending_;  // bytes received and not yet parsed
  Request req_;
  std::optional<RequestParser> parser_;
  std::optional<Outgoing> out_;
  size_t charged_ = 0;  // bytes of pending_ and req_.body counted in shared_.buffered
  bool listed_ = false;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;
  bool watching_ = false;
  bool pauseAfterWrite_ = false;  // the answer being written is a 503
  std::shared_ptr<Session> paused_;  // set while paused until deadline_
  std::atomic<bool> peerGone_{false};  // read by the worker thread
};

// Accepts and hands each connection to the I/O loops in turn, so every
// connection lives on one event loop and needs no locking.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor,
           std::vector<std::unique_ptr<net::io_context>>& loops, Shared& shared,
           size_t maxConnections)
      : acceptor_(std::move(acceptor)),
        retry_(ioc),
        loops_(loops),
        shared_(shared),
        maxConnections_(maxConnections) {}

  void Accept() {
    net::io_context& loop = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    acceptor_.async_accept(loop, beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

 private:
  void onAccept(error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor_.is_open()) return;
      // Out of descriptors (or a like failure): back off briefly rather
      // than spin, and keep accepting.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](error_code) { self->Accept(); });
      return;
    }
    if (shared_.connections.load() >= maxConnections_) {
      socket.close(ec);  // past the cap: closed at once, so accept never runs dry
      return Accept();
    }
    shared_.connections.fetch_add(1);
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), shared_)->Start();
    Accept();
  }

  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::vector<std::unique_ptr<net::io_context>>& loops_;
  Shared& shared_;
  size_t maxConnections_;
  size_t next_ = 0;
};

// Connections the descriptor limit leaves room for.
size_t connectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  size_t soft = static_cast<size_t>(limit.rlim_cur);
  return soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

// Runs `loop` for the rest of the process. An exception that escapes a
// step (none should) ends that step's connection, whose handler goes with
// the unwinding, and the loop carries on with the others.
[[noreturn]] void runLoop(net::io_context& loop) {
  for (;;) {
    try {
      loop.run();
    } catch (const std::exception& e) {
      logging::LogError("Dropped a connection after an unexpected error:", e.what());
    } catch (...) {
      logging::Log("Dropped a connection after an unexpected error");
    }
  }
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

base::Error Serve(const ServerOptions& options, const Router& router, WorkerPool& workers) {
  size_t threads = std::max<size_t>(1, options.ioThreads);
  std::vector<std::unique_ptr<net::io_context>> loops;
  loops.reserve(threads);
  for (size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));

  std::vector<tcp::acceptor> acceptors;
  if (base::Error err = OpenAcceptors(*loops[0], options.address, &acceptors)) return err;

  const ServerLimits& limits = options.limits;
  Shared shared{router, workers, limits,
                std::min({limits.headTimeout, limits.bodyTimeout, limits.ioTimeout,
                          limits.idleTimeout}),
                {}, {}};
  size_t cap = limits.maxConnections != 0 ? limits.maxConnections : connectionCap();
  for (tcp::acceptor& acceptor : acceptors)
    std::make_shared<Listener>(*loops[0], std::move(acceptor), loops, shared, cap)->Accept();

  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.reserve(loops.size());
  for (auto& loop : loops) guards.push_back(net::make_work_guard(*loop));
  // The loops serve until the process ends; nothing joins their threads.
  for (size_t i = 1; i < threads; ++i) std::thread([&loop = *loops[i]] { runLoop(loop); }).detach();
  runLoop(*loops[0]);
}

}  // namespace web
