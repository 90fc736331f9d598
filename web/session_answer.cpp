// A session's answers: inline, or on the worker pool with its peer watch,
// and how they are written (web/session.h).
#include "web/session.h"

#include <sys/socket.h>

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "logging/log.h"
#include "web/own_addresses.h"

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

}  // namespace

void Session::dispatch() {
  RequestInfo info = ex_->parser->Info();
  ex_->parser.reset();
  if (pauseEnds_ != Clock::time_point() && Clock::now() >= pauseEnds_) pauseEnds_ = {};
  if (pauseEnds_ != Clock::time_point() && clientOf(ex_->req) == pausedClient_) {
    // The client was told "Retry-After: 1": its next request is answered
    // only then. One that resubmits at once would otherwise keep an I/O
    // thread busy refusing it, and the I/O threads come before bcrypt's,
    // so a flood of refusals would starve the very sign-ins the queue
    // holds. Only that client's: behind a proxy that keeps connections
    // alive, the next request on this one may be another client's. Only
    // its deadline is pending meanwhile; the request is whole, so never shed.
    state_ = State::Paused;
    client_ = pausedClient_;  // whose whole request it holds meanwhile
    heldInfo_ = info;
    auto ends = std::exchange(pauseEnds_, Clock::time_point());
    recharge();
    return setDeadline(ends);
  }
  answer(info);
}

void Session::answer(const RequestInfo& info) {
  const Request& request = ex_->req;
  const Route* route = Match(shared_.router, request.path);
  if (route != nullptr && route->onWorkerPool != nullptr && route->onWorkerPool(request))
    return runOnWorkerPool(route, info);
  Response res;
  try {
    res = Handle(route, request);
  } catch (const std::exception& e) {
    logging::LogError("Dropped a connection after an unexpected error:", e.what());
    return close();
  } catch (...) {
    logging::Log("Dropped a connection after an unexpected error");
    return close();
  }
  freeRequest();
  respond(std::move(res), info);
}

// The job reads the request on a worker thread, while the loop leaves it alone
// (even if the connection closes meanwhile), and posts its outcome back
// to the loop with the job's reference, so the session is only ever
// touched, freed and destroyed on its own loop.
void Session::runOnWorkerPool(const Route* route, const RequestInfo& info) {
  state_ = State::Working;
  client_ = clientOf(ex_->req);
  heldInfo_ = info;  // for a 503 if it is shed while queued
  setDeadline(Clock::time_point::max());  // the connection waits as long as its job
  jobPending_ = true;
  begun_.store(false);
  recharge();
  // The request's address is taken here, on the loop: the worker never
  // reads the session's pointers, which the loop may change meanwhile.
  Job job = [self = shared_from_this(), route, info, req = &ex_->req](bool expired) mutable {
    self->begun_.store(true);  // past taking back
    std::optional<Response> res;
    bool ran = false;
    if (!self->peerGone_.load() && !expired) {
      ran = true;
      try {
        res = Handle(route, *req);
      } catch (const std::exception& e) {
        logging::LogError("Dropped a connection after an unexpected error:", e.what());
      } catch (...) {
        logging::Log("Dropped a connection after an unexpected error");
      }
    }
    Loop& loop = self->loop_;
    net::post(loop.context, [self = std::move(self), res = std::move(res), ran, info]() mutable {
      self->onJobDone(std::move(res), ran, info);
    });
  };
  if (!TryPost(shared_.workers, client_, std::move(job), &ticket_, route->kind)) {
    jobPending_ = false;
    freeRequest();  // not kept through the pause
    return answerBusy(info);
  }
  if (peerReset()) {
    peerGone_.store(true);
    return close();
  }
  watchPeer();
}

// While its job waits, only a reset means the client is gone: its job is
// then dropped. A FIN is a client that half-closed after its request and
// still reads the answer, and pipelined bytes are a client still there;
// neither wakes this watch, which waits for an error alone.
void Session::watchPeer() {
  socket_.async_wait(Socket::wait_error,
                     beast::bind_front_handler(&Session::onPeerEvent, shared_from_this()));
}

void Session::onPeerEvent(error_code ec) {
  if (ec || state_ != State::Working) return;  // cancelled once the job is done
  if (!peerReset()) return watchPeer();        // urgent data, say: still there
  peerGone_.store(true);
  close();
}

// Whose turn a request takes on the worker pool (web/client.h). The
// peer is looked up once, and only for a connection that needs it.
ClientKey Session::clientOf(const Request& req) {
  if (!peerKnown_) {
    peer_ = PeerOfSocket(socket_.native_handle());
    peerKnown_ = true;
  }
  return ClientOf(peer_, req.forwardedFor);
}

// For the share: the client of the request being read, once its head
// says who that is.
bool Session::ClientOfRequest(ClientKey* client) {
  if (!ex_ || !ex_->parser || !ex_->parser->HeadDone()) return false;
  *client = clientOf(ex_->req);
  return true;
}

bool Session::peerReset() {
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

void Session::onJobDone(std::optional<Response> res, bool ran, const RequestInfo& info) {
  jobPending_ = false;
  freeRequest();
  recharge();
  if (state_ == State::Closed) return ex_.reset();
  error_code ignored;
  socket_.cancel(ignored);  // the watch: only it is pending now
  if (!ran) return answerBusy(info);  // it waited too long, or lost its place
  if (!res) return close();           // its handler failed
  // A proxy's own address may stand for every visitor: never trusted so.
  if (res->provesOwner && !IsProxyItself(peer_, client_)) RememberOwner(shared_.workers, client_);
  respond(std::move(*res), info);
}

// A whole request may be shed while it is paused, or while its job is
// still queued: a job a worker has begun can't be taken back.
bool Session::WholeMayGo() const { return state_ == State::Paused || !begun_.load(); }

// Answers this whole request 503 for room and closes after it. A queued
// job is taken back first; one a worker has begun can't be, and is left
// to finish. False if nothing was shed.
bool Session::ShedWhole() {
  auto self = shared_from_this();  // taking the job back drops its reference
  if (state_ == State::Working) {
    if (!jobPending_ || begun_.load() || !Withdraw(shared_.workers, ticket_)) return false;
    jobPending_ = false;
    error_code ignored;
    socket_.cancel(ignored);  // the watch
  } else if (state_ != State::Paused) {
    return false;
  }
  freeBuffers();
  PrepareError(503, heldInfo_, false, &exchange().out.emplace());
  write(false);
  return true;
}

void Session::answerBusy(const RequestInfo& info) {
  PrepareError(503, info, info.keepAlive, &exchange().out.emplace());
  write(true);
}

void Session::respond(Response&& res, const RequestInfo& info) {
  Prepare(std::move(res), info, &exchange().out.emplace());
  write(false);
}

// Answers with the server's own error and closes the connection.
void Session::refuse(unsigned status) {
  loop_.share.LeaveWaitList(*this);  // it reads no more
  RequestInfo info;
  if (ex_ && ex_->parser) info = ex_->parser->Info();
  freeBuffers();
  PrepareError(status, info, false, &exchange().out.emplace());
  write(false);
}

// The answer is sent at once where the socket takes it whole (the usual
// case), and the connection goes straight back to waiting for its next
// request. Only what the socket can't take yet is left to the event
// loop. Handing every answer to the loop instead would queue each
// connection's next step behind every other connection's, so that with
// thousands of them the loop would look for new events (new requests,
// new connections) only once per lap over them all.
void Session::write(bool pauseAfter) {
  state_ = State::Writing;
  recharge();
  setDeadline(shared_.limits.ioTimeout);
  auto buffers = ex_->out->Buffers();
  error_code ec;
  size_t sent = socket_.write_some(buffers, ec);  // the socket doesn't block
  if (ec && ec != net::error::would_block) return close();
  if (sent == net::buffer_size(buffers)) return written(pauseAfter, true);
  beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  net::async_write(socket_, rest,
                   beast::bind_front_handler(&Session::onWritten, shared_from_this(), pauseAfter));
}

void Session::onWritten(bool pauseAfter, error_code ec, size_t) {
  if (state_ == State::Closed) return;
  if (ec) return close();
  written(pauseAfter, false);
}

void Session::written(bool pauseAfter, bool atOnce) {
  bool keepAlive = ex_->out->keepAlive;
  // Destroyed, not cleared: a cleared string keeps its capacity, and every
  // idle connection would hold a page's worth of it.
  ex_.reset();
  if (!keepAlive) return lingerClose();
  if (pauseAfter) {  // see dispatch
    pausedClient_ = client_;
    pauseEnds_ = Clock::now() + kRetryAfter;
  }
  if (atOnce && bufferedSize() > 0) {
    // A pipelined request is already here: answer it on the loop's next
    // turn, not deeper in this one's stack, and after the others' turns.
    state_ = State::Idle;
    return net::post(loop_.context, [self = shared_from_this()] {
      if (self->state_ != State::Closed) self->waitForRequest();
    });
  }
  waitForRequest();
}

}  // namespace web
