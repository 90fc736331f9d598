#include "web/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "web/message.h"

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

// What every session shares; read-only while serving.
struct Shared {
  const Router& router;
  WorkerPool& workers;
  ServerLimits limits;
  Clock::duration shortestLimit;  // the least of the three timeouts
};

constexpr size_t kFirstRead = 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// An answer on its way out: the message and its head as text. Beast's
// serializer walks a deep stack of buffer adaptors on every write, which
// cost more than the rest of answering a GET /; the head is short, so it
// is formatted once and sent with the body in one gathered write.
struct Outgoing {
  WireResponse msg;
  std::string head;

  explicit Outgoing(WireResponse&& m) : msg(std::move(m)) {
    unsigned v = msg.version();
    head.reserve(160);
    head.append("HTTP/").append(std::to_string(v / 10)).append(".").append(std::to_string(v % 10));
    head.append(" ").append(std::to_string(msg.result_int())).append(" ").append(msg.reason());
    head.append("\r\n");
    for (const auto& field : msg)
      head.append(field.name_string()).append(": ").append(field.value()).append("\r\n");
    head.append("\r\n");
  }

  std::array<net::const_buffer, 2> buffers() const {
    return {net::buffer(head), net::buffer(msg.body())};
  }
};

bool expectsContinue(const WireRequest& msg) {
  auto it = msg.find(http::field::expect);
  return it != msg.end() && msg.version() >= 11 && beast::iequals(it->value(), "100-continue");
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Shared& shared)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->socket_.non_blocking(true, ignored);  // for the read after a wait
      self->deadline_ = Clock::now() + self->shared_.limits.idleTimeout;
      self->armTimer();
      self->waitForRequest();
    });
  }

 private:
  // One timer per connection enforces every limit. Each step only moves
  // deadline_; the timer is never set further ahead than the shortest
  // limit, so it always fires before any deadline a later step can set,
  // and then checks and re-arms. Re-arming per step instead made every
  // request reprogram the loop's timerfd, twice.
  void setDeadline(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    if (deadline_ < timer_.expiry()) armTimer();  // only the short linger
  }

  void armTimer() {
    timer_.expires_at(std::min(deadline_, Clock::now() + shared_.shortestLimit));
    timer_.async_wait([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->onTimer();
    });
  }

  void onTimer() {
    if (Clock::now() < deadline_) return armTimer();
    close();  // the pending read or write ends with an error
  }

  // Between requests: wait (at most idleTimeout) for the next one's first
  // bytes, unless a pipelined request is already buffered. An idle
  // connection holds no read buffer, only its wait.
  void waitForRequest() {
    if (buffer_.size() > 0) return readHead();
    buffer_.shrink_to_fit();
    setDeadline(shared_.limits.idleTimeout);
    awaitBytes();
  }

  void awaitBytes() {
    socket_.async_wait(tcp::socket::wait_read,
                       beast::bind_front_handler(&Session::onReadable, shared_from_this()));
  }

  void onReadable(error_code ec) {
    if (ec) return close();
    size_t n = socket_.read_some(buffer_.prepare(kFirstRead), ec);
    if (ec == net::error::would_block) return awaitBytes();
    if (ec) return close();
    buffer_.commit(n);
    readHead();
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.limits.headerLimit));
    parser_->body_limit(shared_.limits.bodyLimit);
    // One deadline for the whole head, however it trickles in.
    setDeadline(shared_.limits.headTimeout);
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onHead, shared_from_this()));
  }

  void onHead(error_code ec, size_t) {
    if (ec) return fail(ec);
    if (!parser_->is_done() && expectsContinue(parser_->get())) {
      setDeadline(shared_.limits.ioTimeout);
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  // The body is read piece by piece, each piece within ioTimeout, so a
  // slow but steady upload is fine and a stalled one is not.
  void readBody() {
    if (parser_->is_done()) return dispatch();
    setDeadline(shared_.limits.ioTimeout);
    http::async_read_some(socket_, buffer_, *parser_,
                          beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(error_code ec, size_t) {
    if (ec) return fail(ec);
    readBody();
  }

  void dispatch() {
    WireRequest msg = parser_->release();
    parser_.reset();
    Exchange exchange = Describe(msg);
    Request req = ToRequest(std::move(msg));
    const Route* route = Match(shared_.router, req.path);
    if (route != nullptr && route->onWorkerPool != nullptr && route->onWorkerPool(req)) {
      // The connection waits without a deadline while its handler runs.
      deadline_ = Clock::time_point::max();
      Post(shared_.workers, [self = shared_from_this(), route, req = std::move(req), exchange] {
        Response res = Handle(route, req);
        net::post(self->socket_.get_executor(),
                  [self, res = std::move(res), exchange]() mutable {
                    self->respond(std::move(res), exchange);
                  });
      });
      return;
    }
    respond(Handle(route, req), exchange);
  }

  void respond(Response&& res, const Exchange& exchange) {
    response_.emplace(ToWire(std::move(res), exchange));
    setDeadline(shared_.limits.ioTimeout);
    net::async_write(socket_, response_->buffers(),
                     beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  }

  void onWritten(error_code ec, size_t) {
    if (ec) return close();
    bool keepAlive = response_->msg.keep_alive();
    // Destroyed, not cleared: a cleared string keeps its capacity, and every
    // idle connection would hold a page's worth of it.
    response_.reset();
    if (!keepAlive) return lingerClose();
    waitForRequest();
  }

  void fail(error_code ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != http::make_error_code(http::error::end_of_stream).category())
      return close();  // the peer left, stalled, or the socket failed
    refuse(400);
  }

  // Answers with the server's own error and closes the connection.
  void refuse(unsigned status) {
    unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    parser_.reset();
    response_.emplace(ErrorResponse(status, version));
    setDeadline(shared_.limits.ioTimeout);
    net::async_write(socket_, response_->buffers(),
                     beast::bind_front_handler(&Session::onWritten, shared_from_this()));
  }

  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the answer before the client reads it. So stop sending,
  // then discard input for a short while before closing.
  void lingerClose() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    setDeadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  Clock::time_point deadline_;
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<Outgoing> response_;
};

// Accepts on one thread and hands each connection to the I/O threads in
// turn, so every connection lives on one event loop and needs no locking.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor&& acceptor,
           std::vector<std::unique_ptr<net::io_context>>& loops, const Shared& shared)
      : acceptor_(std::move(acceptor)), retry_(ioc), loops_(loops), shared_(shared) {}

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
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), shared_)->Start();
    Accept();
  }

  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::vector<std::unique_ptr<net::io_context>>& loops_;
  const Shared& shared_;
  size_t next_ = 0;
};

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

// Listens on every address `address` names: all interfaces for an empty
// host (IPv6 with IPv4 mapped in, else plain IPv4), and every address a
// host name resolves to (localhost is often both 127.0.0.1 and ::1).
std::string openAcceptors(net::io_context& ioc, const std::string& address,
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

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string Serve(const ServerOptions& options, const Router& router, WorkerPool& workers) {
  size_t threads = options.ioThreads;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());

  std::vector<std::unique_ptr<net::io_context>> loops;
  for (size_t i = 0; i < threads; ++i) loops.push_back(std::make_unique<net::io_context>(1));

  std::vector<tcp::acceptor> acceptors;
  std::string error = openAcceptors(*loops[0], options.address, &acceptors);
  if (!error.empty()) return "listen tcp " + options.address + ": " + error;

  const ServerLimits& limits = options.limits;
  Shared shared{router, workers, limits,
                std::min({limits.headTimeout, limits.ioTimeout, limits.idleTimeout})};
  for (tcp::acceptor& acceptor : acceptors)
    std::make_shared<Listener>(*loops[0], std::move(acceptor), loops, shared)->Accept();

  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.reserve(loops.size());
  for (auto& loop : loops) guards.push_back(net::make_work_guard(*loop));
  // Creating a thread takes tens of microseconds, so a second thread
  // creates the rest and then runs loop 1 itself while this one serves at
  // once; connections handed to a loop before its thread runs wait in its
  // queue.
  std::thread second;
  if (threads > 1) {
    second = std::thread([&] {
      std::vector<std::thread> runners;
      for (size_t i = 2; i < threads; ++i) runners.emplace_back([&loop = *loops[i]] { loop.run(); });
      loops[1]->run();
      for (auto& t : runners) t.join();
    });
  }
  loops[0]->run();
  // run() only returns once the loop is stopped, which nothing does.
  for (auto& loop : loops) loop->stop();
  if (second.joinable()) second.join();
  return "serving stopped";
}

}  // namespace web
