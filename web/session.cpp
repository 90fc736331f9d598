// A session's states, its timer, reading and its one close (web/session.h).
#include "web/session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Bytes a string holds on the heap (none while its text fits inline).
size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t heapBytes(const Request& r) {
  return heapBytes(r.method) + heapBytes(r.path) + heapBytes(r.query) + heapBytes(r.contentType) +
         heapBytes(r.host) + heapBytes(r.origin) + heapBytes(r.secFetchSite) +
         heapBytes(r.forwardedFor) + heapBytes(r.body);
}

}  // namespace

Session::Session(tcp::socket&& socket, Shared& shared, Loop& loop)
    : socket_(std::move(socket)), timer_(loop.context), shared_(shared), loop_(loop) {
  shared_.counters.sessions.fetch_add(1);
}

Session::~Session() {
  close();  // a no-op unless a step threw past every handler
  shared_.counters.sessions.fetch_sub(1);
}

void Session::Start() {
  net::dispatch(loop_.context, [self = shared_from_this()] {
    error_code ignored;
    self->socket_.non_blocking(true, ignored);  // for the answers sent at once
    self->waitingSince_ = Clock::now();
    self->deadline_ = self->waitingSince_ + self->shared_.limits.idleTimeout;
    self->armTimer();
    self->waitForRequest();
  });
}

// ---- Time limits --------------------------------------------------------
// One timer per connection enforces every limit. Each step only moves
// deadline_; the timer is never set further ahead than the shortest
// limit, so it always fires before any deadline a later step can set,
// and then checks and re-arms. Re-arming per step instead made every
// request reprogram the loop's timerfd, twice.
void Session::setDeadline(Clock::time_point at) {
  deadline_ = at;
  if (deadline_ < timer_.expiry()) armTimer();  // the linger, the pause
}

void Session::armTimer() {
  auto now = Clock::now();
  timer_.expires_at(std::min(deadline_, now + shared_.shortestLimit));
  timer_.async_wait(beast::bind_front_handler(&Session::onTimer, shared_from_this()));
}

void Session::onTimer(error_code ec) {
  if (ec || state_ == State::Closed) return;  // re-armed, or closed
  if (Clock::now() >= deadline_) {
    if (state_ != State::Paused) return close();
    armTimer();
    return answer(heldInfo_);  // the Retry-After is up
  }
  armTimer();
}

// ---- Reading ------------------------------------------------------------
// Between requests: free what the last one held, and wait (at most
// idleTimeout) for the next one's first bytes, unless a pipelined
// request is already buffered.
void Session::waitForRequest() {
  state_ = State::Idle;
  freeRequest();
  recharge();
  auto now = Clock::now();
  if (now - waitingSince_ >= kDelayedAck) keepAckDelayed();
  waitingSince_ = now;
  setDeadline(now + shared_.limits.idleTimeout);
  if (bufferedSize() > 0) return parseBuffered();
  // Past the loop's idle share, the connection idle longest makes way.
  loop_.share.BecomeIdle(*this, waitingSince_);
  readMore();
}

// A request that arrives whole (the usual case) is read into the inbox
// and parsed there, so the connection holds no buffer of its own. Only
// one that outgrows it moves to pending_, counted against the budget.
// A read, rather than a wait for readability, also spares the event
// loop re-arming the socket (an epoll_ctl) for every request.
void Session::readMore() {
  size_t rest = restOfRequest();
  if (pending_.empty() && inboxUsed_ < kInbox) {
    size_t room = std::min(kInbox - inboxUsed_, rest);
    socket_.async_read_some(net::buffer(inbox_.data() + inboxUsed_, room),
                            beast::bind_front_handler(&Session::onInbox, shared_from_this()));
    return;
  }
  // Each read past the inbox fills the room pending_ has, or else takes
  // at most what is held already, so that what arrives behind a request
  // (pipelined bytes the client may never let the server answer) is
  // never more than the request itself, and a head just over the inbox
  // asks for little room.
  size_t size = bufferedSize();
  size_t spare = pending_.empty() ? 0 : pending_.capacity() - size;
  size_t piece = std::min({spare > 0 ? spare : std::max(size, kInbox), kReadChunk, rest});
  size_t target = size + piece;
  size_t grows = 0;
  if (target > pending_.capacity())  // as std::string grows: at least double
    grows = std::max(target, 2 * pending_.capacity()) + 1 - heapBytes(pending_);
  if (!makeRoom(grows)) {
    // Over its share even alone, it can never fit; else wait for room,
    // reading nothing, keeping the head's (or body's) deadline.
    if (loop_.share.BeyondShare(*this, grows)) return refuse(503);
    return loop_.share.WaitForRoom(*this, grows);
  }
  loop_.share.LeaveWaitList(*this);
  if (pending_.empty()) {
    pending_.assign(inbox_.data(), inboxUsed_);
    inboxUsed_ = 0;
  }
  pending_.resize(target);
  recharge();
  socket_.async_read_some(net::buffer(pending_.data() + size, piece),
                          beast::bind_front_handler(&Session::onPending, shared_from_this(), size));
}

// The most the next read may take. A request that may go to the worker
// pool is read no further than its own end, once its head gives its
// length: what arrives behind it waits in the socket while it is queued
// or paused, rather than in memory counted against the share. (A
// chunked body's end isn't known in advance; what is read behind it
// counts with it, as its client's.)
size_t Session::restOfRequest() const {
  if (!mayQueue_ || state_ != State::Body) return SIZE_MAX;
  auto body = parser_->content_length_remaining();
  if (!body) return SIZE_MAX;
  size_t buffered = bufferedSize();
  return *body > buffered ? static_cast<size_t>(*body) - buffered : 1;
}

// Linux holds back the ACK of a request so that the answer carries it,
// but only while the connection looks interactive: once an answer has
// left later than the delayed-ACK time after its request (a busy loop
// with many connections, or a client that paused), the next read of a
// request sends an ACK packet of its own, nearly as costly as the
// answer. Saying the connection is interactive again keeps it at one
// packet each way. Cheaper than the packet it saves, and only done when
// that time has passed since this connection last began to wait.
void Session::keepAckDelayed() {
  int interactive = 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &interactive,
               sizeof interactive);
}

void Session::onInbox(error_code ec, size_t n) {
  if (state_ == State::Closed) return;
  if (ec) return close();  // the peer left (perhaps mid-request) or the socket failed
  loop_.share.LeaveIdle(*this);
  inboxUsed_ += n;
  parseBuffered();
}

void Session::onPending(size_t old, error_code ec, size_t n) {
  if (state_ == State::Closed) return;
  if (ec) return close();
  pending_.resize(old + n);
  parseBuffered();
}

void Session::parseBuffered() {
  std::string_view bytes = pending_.empty() ? std::string_view(inbox_.data(), inboxUsed_)
                                            : std::string_view(pending_);
  size_t used = feed(bytes);
  if (!pending_.empty()) {
    pending_.erase(0, used);
    // What fits the inbox goes back there, and pending_'s memory with it.
    if (pending_.size() <= kInbox) {
      std::memcpy(inbox_.data(), pending_.data(), pending_.size());
      inboxUsed_ = pending_.size();
      std::string().swap(pending_);
    } else if (parser_->Done() && pending_.capacity() > 2 * pending_.size()) {
      pending_.shrink_to_fit();  // read-ahead, held while the request is answered
    }
  } else if (used > 0) {
    std::memmove(inbox_.data(), inbox_.data() + used, inboxUsed_ - used);
    inboxUsed_ -= used;
  }
  afterFeed();
}

// Offers `bytes` to the request being read, starting one if none is.
size_t Session::feed(std::string_view bytes) {
  if (!parser_) {
    parser_.emplace(&req_, ParseLimits{shared_.limits.headLimit, shared_.limits.bodyLimit});
    state_ = State::Head;
    mayQueue_ = false;
    setDeadline(shared_.limits.headTimeout);  // one deadline for the whole head
  }
  return parser_->Feed(bytes);
}

void Session::afterFeed() {
  if (parser_->Refusal() != 0) return refuse(parser_->Refusal());
  // Bytes held for a piece the parser can't take yet (a head, a chunk
  // line, the trailers): never more than a head's worth.
  if (bufferedSize() > shared_.limits.headLimit) return refuse(431);
  recharge();
  bool fits = makeRoom(0);  // what the body took beyond the share
  if (parser_->Done()) return dispatch();
  // The client holding the most whole requests here is the one to give
  // way: its next body past the share is answered as its whole requests
  // would be, not read into memory the share doesn't have.
  if (!fits && parser_->HeadDone() && loop_.share.HoldsMostWhole(*this)) return refuse(503);
  if (parser_->HeadDone() && state_ == State::Head) {
    // The whole body within bodyTimeout of the head, however it trickles.
    state_ = State::Body;  // still listed, or not, as in Head
    const Route* route = Match(shared_.router, req_.path);
    mayQueue_ = route != nullptr && route->onWorkerPool != nullptr;
    setDeadline(shared_.limits.bodyTimeout);
    if (parser_->Info().expectContinue) return sendContinue();
  }
  readMore();
}

void Session::sendContinue() {
  auto bodyDeadline = deadline_;
  setDeadline(shared_.limits.ioTimeout);
  net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                   [self = shared_from_this(), bodyDeadline](error_code ec, size_t) {
                     if (self->state_ == State::Closed) return;
                     if (ec) return self->close();
                     self->setDeadline(bodyDeadline);
                     self->readMore();
                   });
}

// Woken by the share with room promised, on the loop's next turn.
void Session::Wake() {
  net::post(loop_.context, [self = shared_from_this()] { self->onRoom(); });
}

void Session::onRoom() {
  if (!loop_.share.Woken(*this)) return;  // closed meanwhile
  readMore();
  loop_.share.AfterWake(*this);
}

// ---- The buffer budget --------------------------------------------------
// What the connection holds beyond its inbox, and as what (see
// Share::Recharge): part of an unfinished request, bytes read beyond the
// request it is answering, or a whole request queued for the worker pool
// or paused, its client's.
void Session::recharge() {
  size_t now = heapBytes(pending_) + heapBytes(req_);
  if (out_) now += heapBytes(out_->head) + heapBytes(out_->body);
  Hold hold = Hold::Kept;
  if ((state_ == State::Head || state_ == State::Body) && now > 0) hold = Hold::Unfinished;
  else if ((state_ == State::Idle || state_ == State::Writing) && !pending_.empty())
    hold = Hold::ReadAhead;
  else if ((state_ == State::Working && jobPending_) || state_ == State::Paused)
    hold = Hold::Whole;
  loop_.share.Recharge(*this, now, hold, client_);
}

// Frees the request's strings: cleared ones would keep their capacity
// in every idle connection. (So would one assigned an empty string,
// whose inline text is copied into the old buffer: only a swap frees.)
void Session::freeRequest() {
  for (std::string* s : {&req_.method, &req_.path, &req_.query, &req_.contentType, &req_.host,
                         &req_.origin, &req_.secFetchSite, &req_.forwardedFor, &req_.body}) {
    if (heapBytes(*s) > 0) std::string().swap(*s);
    else s->clear();
  }
}

// ---- Closing ------------------------------------------------------------
// Closing with unread input makes the kernel reset the connection, which
// can destroy the answer before the client reads it. So stop sending,
// then discard input for a short while before closing.
void Session::lingerClose() {
  state_ = State::Lingering;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  freeBuffers();
  recharge();
  setDeadline(kLingerTime);
  drain();
}

void Session::drain() {
  socket_.async_read_some(net::buffer(inbox_), [self = shared_from_this()](error_code ec, size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Session::freeBuffers() {
  std::string().swap(pending_);
  inboxUsed_ = 0;
  if (!jobPending_) freeRequest();
}

// The one way out, from any state, and safe to repeat. Closing the socket
// ends its pending read, write or watch, and cancelling the timer ends
// the last wait, so every handler runs once more, sees Closed and lets
// go. A job still queued is taken back, and its request freed at once;
// the request a job that has begun reads is freed when it reports back.
void Session::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  std::shared_ptr<Session> self;  // the job may hold the last reference
  if (jobPending_) {
    self = shared_from_this();
    if (Withdraw(shared_.workers, ticket_)) jobPending_ = false;
  }
  error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  loop_.share.LeaveWaitList(*this);
  loop_.share.LeaveIdle(*this);
  parser_.reset();
  out_.reset();
  freeBuffers();
  recharge();
  shared_.counters.connections.fetch_sub(1);
}

}  // namespace web
