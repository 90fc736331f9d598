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

Session::Session(Socket&& socket, Shared& shared, Loop& loop)
    : socket_(std::move(socket)), shared_(shared), loop_(loop) {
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
    self->setDeadline(self->waitingSince_ + self->shared_.limits.idleTimeout);
    self->waitForRequest();
  });
}

// ---- Time limits --------------------------------------------------------
// One place in the loop's deadlines enforces every limit. Each step moves
// deadline_; the place moves only when the deadline comes sooner (the
// linger, the pause), so a request costs the heap nothing, and a place
// that comes due early joins again at the deadline (web/deadlines.h).
// Until the close, the session always has a place.
void Session::setDeadline(Clock::time_point at) {
  deadline_ = at;
  if (state_ == State::Closed) return;
  loop_.deadlines.DueBy(*this, at, [this] {
    return std::shared_ptr<Timed>(shared_from_this(), static_cast<Timed*>(this));  // a private base
  });
}

void Session::OnDue() {
  if (state_ == State::Closed) return;
  if (Clock::now() < deadline_) {
    setDeadline(deadline_);
    if (loop_.share.Waits(*this)) readMore();  // its look again for room
    return;
  }
  if (state_ != State::Paused) return close();
  setDeadline(Clock::time_point::max());  // the answer sets the next
  answer(heldInfo_);                      // the Retry-After is up
}

// ---- Reading ------------------------------------------------------------
// Between requests: free what the last one held, and wait (at most
// idleTimeout) for the next one's first bytes, unless a pipelined
// request is already buffered.
void Session::waitForRequest() {
  state_ = State::Idle;
  ex_.reset();
  if (inboxUsed_ == 0) inbox_.reset();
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

// A request that arrives whole (the usual case) is read into the loop's
// buffer and parsed there, so the connection holds no buffer of its own.
// What a read leaves unparsed moves to the inbox; only a request that
// outgrows that moves to pending_, counted against the budget.
void Session::readMore() {
  if (bodyRoom_ > 0) return roomForBody();
  size_t rest = restOfRequest();
  if (pending_.empty() && inboxUsed_ == 0) {
    loop_.share.LeaveWaitList(*this);
    // A lambda's one reference is half of what bind_front_handler holds.
    socket_.async_wait(Socket::wait_read,
                       [self = shared_from_this()](error_code ec) { self->onReadable(ec); });
    return;
  }
  if (pending_.empty() && inboxUsed_ < kInbox) {
    loop_.share.LeaveWaitList(*this);
    size_t room = std::min(kInbox - inboxUsed_, rest);
    socket_.async_read_some(net::buffer(inbox_.get() + inboxUsed_, room),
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
  if (!makeRoom(grows)) return waitForRoom(grows);
  loop_.share.LeaveWaitList(*this);
  if (pending_.empty()) {
    pending_.assign(inbox_.get(), inboxUsed_);
    inboxUsed_ = 0;
    inbox_.reset();
  }
  pending_.resize(target);
  recharge();
  socket_.async_read_some(net::buffer(pending_.data() + size, piece),
                          beast::bind_front_handler(&Session::onPending, shared_from_this(), size));
}

// A body whose length its head gives has its room, the whole of it, before
// any of it is parsed (its string is reserved at once): so one that must
// wait for room waits holding little more than its head.
void Session::roomForBody() {
  size_t need = bodyRoom_ + 1;  // with the string's terminator, as heapBytes counts
  if (!makeRoom(need)) return waitForRoom(need);
  loop_.share.LeaveWaitList(*this);
  ex_->req.body.reserve(bodyRoom_);
  bodyRoom_ = 0;
  recharge();
  if (ex_->parser->Info().expectContinue) return sendContinue();
  readBuffered();
}

// Over its share even alone, a request can never fit; else it waits for
// room, reading nothing, keeping the head's (or body's) deadline.
void Session::waitForRoom(size_t bytes) {
  if (loop_.share.BeyondShare(*this, bytes)) return refuse(503);
  loop_.share.WaitForRoom(*this, bytes);
  // A large request takes room only from trickling ones (web/share.h): it
  // looks again once the next would be trickling, unless room frees first.
  auto again = loop_.share.LookAgainAt(*this);
  if (again < deadline_) {
    loop_.deadlines.DueBy(*this, again, [this] {
      return std::shared_ptr<Timed>(shared_from_this(), static_cast<Timed*>(this));
    });
  }
}

// What was read already goes to the parser before anything more is read.
void Session::readBuffered() {
  if (bufferedSize() > 0) return parseBuffered();
  readMore();
}

// The most the next read may take. A request that may go to the worker
// pool is read no further than its own end, once its head gives its
// length: what arrives behind it waits in the socket while it is queued
// or paused, rather than in memory counted against the share. (A
// chunked body's end isn't known in advance; what is read behind it
// counts with it, as its client's.)
size_t Session::restOfRequest() const {
  if (!mayQueue_ || state_ != State::Body) return SIZE_MAX;
  auto body = ex_->parser->content_length_remaining();
  if (!body) return SIZE_MAX;
  size_t buffered = bufferedSize();
  return *body > buffered ? static_cast<size_t>(*body) - buffered : 1;
}

// What the request will hold once read, as far as its head says: a
// body's length is known once the head is done, unless it is chunked.
size_t Session::ExpectedSize() const {
  if (state_ != State::Body) return 0;
  auto body = ex_->parser->content_length_remaining();
  return body ? bufferedSize() + static_cast<size_t>(*body) : 0;
}

// What is left of a body of known length that has its room, else 0.
size_t Session::bodyLeft() const {
  if (state_ != State::Body || bodyRoom_ > 0) return 0;
  auto body = ex_->parser->content_length_remaining();
  return body ? static_cast<size_t>(*body) : 0;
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

// Readable with nothing buffered: the read goes to the loop's buffer, and
// what the parser leaves of it to the inbox before anything else runs.
void Session::onReadable(error_code ec) {
  if (state_ == State::Closed) return;
  if (ec) return close();
  char* into = loop_.readBuffer.data();
  size_t room = std::min(kInbox, restOfRequest());
  if (size_t body = bodyLeft(); body > kInbox) {
    into = loop_.bodyBuffer.data();
    room = std::min(kBodyRead, body);
  }
  size_t n = socket_.read_some(net::buffer(into, room), ec);  // the socket doesn't block
  if (ec == net::error::would_block || ec == net::error::try_again) return readMore();
  if (ec) return close();  // the peer left (perhaps mid-request) or the socket failed
  loop_.share.LeaveIdle(*this);
  std::string_view bytes(into, n);
  size_t used = feed(bytes);
  // Only a refusal leaves part of a body's read unparsed, and it is answered first.
  if (ex_->parser->Refusal() != 0) return afterFeed();
  keep(bytes.substr(used));
  afterFeed();
}

// Copies what the parser left of a read into the inbox (it fits: a read
// into the loop's buffer is never larger).
void Session::keep(std::string_view unparsed) {
  if (unparsed.empty()) return;
  if (!inbox_) inbox_ = std::make_unique_for_overwrite<char[]>(kInbox);
  std::memcpy(inbox_.get() + inboxUsed_, unparsed.data(), unparsed.size());
  inboxUsed_ += unparsed.size();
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
  std::string_view bytes = pending_.empty() ? std::string_view(inbox_.get(), inboxUsed_)
                                            : std::string_view(pending_);
  size_t used = feed(bytes);
  if (!pending_.empty()) {
    pending_.erase(0, used);
    // What fits the inbox goes back there, and pending_'s memory with it.
    if (pending_.size() <= kInbox) {
      keep(pending_);
      std::string().swap(pending_);
    } else if (ex_->parser->Done() && pending_.capacity() > 2 * pending_.size()) {
      pending_.shrink_to_fit();  // read-ahead, held while the request is answered
    }
  } else if (used > 0) {
    std::memmove(inbox_.get(), inbox_.get() + used, inboxUsed_ - used);
    inboxUsed_ -= used;
  }
  afterFeed();
}

// Offers `bytes` to the request being read, starting one if none is.
size_t Session::feed(std::string_view bytes) {
  Exchange& ex = exchange();
  if (!ex.parser) {
    ex.parser.emplace(&ex.req, ParseLimits{shared_.limits.headLimit, shared_.limits.bodyLimit});
    state_ = State::Head;
    mayQueue_ = false;
    setDeadline(shared_.limits.headTimeout);  // one deadline for the whole head
  }
  // A body is parsed only once it has its room (roomForBody).
  return ex.parser->Feed(bytes, RequestParser::Until::HeadEnd);
}

Session::Exchange& Session::exchange() {
  if (!ex_) ex_ = std::make_unique<Exchange>();
  return *ex_;
}

void Session::afterFeed() {
  RequestParser& parser = *ex_->parser;
  if (parser.Refusal() != 0) return refuse(parser.Refusal());
  bool headEnded = parser.HeadDone() && state_ == State::Head && !parser.Done();
  // Bytes held for a piece the parser can't take yet (a head, a chunk
  // line, the trailers): never more than a head's worth. (What came
  // behind a head that just ended is its body's, waiting for its room.)
  if (!headEnded && bufferedSize() > shared_.limits.headLimit) return refuse(431);
  recharge();
  bool fits = makeRoom(0);  // what the request's strings took beyond the share
  if (parser.Done()) return dispatch();
  // The client holding the most whole requests here is the one to give
  // way: its next request past the share (a chunked body, which can't
  // have its room in advance) is answered as its whole requests would
  // be, not read into memory the share doesn't have.
  if (!fits && parser.HeadDone() && loop_.share.HoldsMostWhole(*this)) return refuse(503);
  if (headEnded) {
    // The whole body within bodyTimeout of the head, however it trickles.
    state_ = State::Body;  // still listed, or not, as in Head
    const Route* route = Match(shared_.router, ex_->req.path);
    mayQueue_ = route != nullptr && route->onWorkerPool != nullptr;
    setDeadline(shared_.limits.bodyTimeout);
    auto length = parser.content_length_remaining();
    bodyRoom_ = length ? static_cast<size_t>(*length) : 0;
    if (bodyRoom_ > 0) return roomForBody();
    if (parser.Info().expectContinue) return sendContinue();
    return readBuffered();
  }
  if (!fits) return waitForRoom(0);  // a chunked body past the share reads on once it isn't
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
                     self->readBuffered();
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
  size_t now = heapBytes(pending_);
  if (ex_) {
    now += heapBytes(ex_->req);
    if (ex_->out) now += heapBytes(ex_->out->head) + heapBytes(ex_->out->body);
  }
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
  if (!ex_) return;
  Request& r = ex_->req;
  for (std::string* s : {&r.method, &r.path, &r.query, &r.contentType, &r.host, &r.origin,
                         &r.secFetchSite, &r.forwardedFor, &r.body}) {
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
  socket_.shutdown(Socket::shutdown_send, ignored);
  freeBuffers();
  recharge();
  setDeadline(kLingerTime);
  drain();
}

// Into the loop's buffer: what is read is thrown away, whoever reads next.
void Session::drain() {
  auto& discard = loop_.readBuffer;
  socket_.async_read_some(net::buffer(discard), [self = shared_from_this()](error_code ec, size_t) {
    if (self->state_ == State::Closed) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Session::freeBuffers() {
  std::string().swap(pending_);
  inbox_.reset();
  inboxUsed_ = 0;
  if (!jobPending_) ex_.reset();  // else the worker's, freed when it reports back
}

// The one way out, from any state, and safe to repeat. Closing the socket
// ends its pending read, write or watch, so every handler runs once more,
// sees Closed and lets go; leaving the deadlines drops that reference. A
// job still queued is taken back, and its request freed at once; the
// request a job that has begun reads is freed when it reports back.
void Session::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  // The deadlines or the job may hold the last reference. (None when the
  // destructor closes: nothing holds it then.)
  std::shared_ptr<Session> self = weak_from_this().lock();
  if (jobPending_ && Withdraw(shared_.workers, ticket_)) jobPending_ = false;
  error_code ignored;
  socket_.close(ignored);
  loop_.deadlines.Leave(*this);
  loop_.share.LeaveWaitList(*this);
  loop_.share.LeaveIdle(*this);
  if (ex_) {
    ex_->parser.reset();
    ex_->out.reset();
  }
  freeBuffers();
  recharge();
  shared_.counters.connections.fetch_sub(1);
}

}  // namespace web
