#include "web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "logging/log.h"
#include "web/answer.h"
#include "web/client.h"
#include "web/listen.h"
#include "web/own_addresses.h"
#include "web/parser.h"

namespace web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kInbox = 1024;                   // where a whole request is read
constexpr size_t kReadChunk = size_t{16} * 1024;  // the most read at once beyond the inbox
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kRetryAfter = std::chrono::seconds(1);  // as the 503 says
constexpr int kAcceptBatch = 64;  // connections taken from one listener before the next
// Idle connections are held within kIdleMemory at what one was measured
// to cost (2.75 KiB: the session, its inbox, the socket's share of the
// event loop), and never fewer than kMinIdle of them.
constexpr size_t kIdleCost = 2816;
constexpr size_t kIdleMemory = size_t{64} * 1024 * 1024;
constexpr size_t kMinIdle = 20'000;
// Idle connections being closed for newcomers past the cap at one time:
// each newcomer holds a descriptor meanwhile, well within the reserve.
constexpr size_t kMaxDrains = 16;
constexpr auto kDelayedAck = std::chrono::milliseconds(40);  // Linux's shortest delayed-ACK time
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// What an unfinished request of a browser's size holds at most: a head of
// up to 8 KiB, read in pieces that double from the inbox's, and the few
// strings parsed from it. A client holding whole requests never sheds one.
constexpr size_t kBrowserHead = size_t{8} * 1024;
constexpr size_t kBrowserHold = kBrowserHead + kInbox;

// What every session shares.
struct Shared {
  const Router& router;
  WorkerPool& workers;
  ServerLimits limits;
  Clock::duration shortestLimit;  // the least of the timeouts
  ServerCounters& counters;
  std::atomic<size_t> draining{0};  // newcomers waiting for an idle connection to close
};

// A session's places in its loop's lists. Each list is intrusive (no
// allocation, and a session leaves it in constant time from anywhere)
// and keeps the order in which its members joined.
struct Listed;
struct Link {
  Listed* prev = nullptr;
  Listed* next = nullptr;
  bool on = false;
};
struct Listed {
  Link shed;   // on readAhead or unfinished
  Link wait;   // on waiting
  Link idle;   // on idle
  Link whole;  // on its client's Holder
};
struct SessionList {
  Listed* first = nullptr;
  Listed* last = nullptr;
  size_t size = 0;
};

// What one network's whole requests (queued for the worker pool, or
// paused after a 503) hold on a loop, and the sessions holding them in
// the order they became whole. Present only while it holds some.
struct Holder {
  ClientKey network;  // web/client.h NetworkOf, as the worker pool's turns count
  size_t bytes = 0;
  SessionList sessions;
};

struct ClientKeyHash {
  size_t operator()(const ClientKey& k) const {
    return std::hash<uint64_t>()(k.high * 0x9e3779b97f4a7c15ULL ^ k.low);
  }
};

template <Link Listed::*L>
void pushBack(SessionList& list, Listed* s) {
  Link& link = s->*L;
  link.prev = list.last;
  link.next = nullptr;
  (list.last != nullptr ? (list.last->*L).next : list.first) = s;
  list.last = s;
  link.on = true;
  ++list.size;
}

template <Link Listed::*L>
void remove(SessionList& list, Listed* s) {
  Link& link = s->*L;
  if (!link.on) return;
  (link.prev != nullptr ? (link.prev->*L).next : list.first) = link.next;
  (link.next != nullptr ? (link.next->*L).prev : list.last) = link.prev;
  link = Link{};
  --list.size;
}

// One I/O thread's event loop and its share of the buffer budget. Only
// that thread touches it, so the share needs no lock: a loop can't take
// more than its own, and sheds among its own connections.
struct Loop {
  net::io_context context{1};
  size_t share = 0;  // bytes of the budget this loop may hold
  size_t held = 0;   // bytes its sessions hold now
  // What may be shed for room, in the order it goes: connections holding
  // bytes read beyond the request they answer, then those holding part
  // of an unfinished request; oldest first in each.
  SessionList readAhead;
  SessionList unfinished;
  size_t sheddable = 0;  // bytes the two lists hold
  size_t browserSized = 0;  // of those, bytes of unfinished requests within kBrowserHold
  // Whole requests by client: what may be shed for room once the lists
  // above can't free enough, the client holding most of them first. At
  // most one entry per session, so bounded as the connections are.
  std::unordered_map<ClientKey, Holder, ClientKeyHash> holders;
  size_t wholeHeld = 0;  // bytes the holders hold
  bool shedding = false;  // waking waiters waits until the shedding is done
  // Connections waiting for room, in order of arrival; those woken keep
  // their place until they have it, and the room they were woken for is
  // promised to them meanwhile.
  SessionList waiting;
  size_t promised = 0;
  size_t smallestNeed = 0;  // no waiter needs less (a bound; exact after a full pass)
  // Connections waiting for a request with nothing buffered, the longest
  // idle first: the first closed past idleShare, or for a newcomer past
  // the connection cap. The count, and since when the first has been
  // idle, are read by the accepting thread.
  SessionList idle;
  size_t idleShare = 1;
  std::atomic<size_t> idleCount{0};
  std::atomic<Clock::rep> oldestIdle{0};
};

// Bytes a string holds on the heap (none while its text fits inline).
size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t heapBytes(const Request& r) {
  return heapBytes(r.method) + heapBytes(r.path) + heapBytes(r.query) + heapBytes(r.contentType) +
         heapBytes(r.host) + heapBytes(r.origin) + heapBytes(r.secFetchSite) +
         heapBytes(r.forwardedFor) + heapBytes(r.body);
}

// A connection's life, in the states listed in server.h. Each step runs on
// the session's own loop. Every pending operation (read, write, watch,
// timer) holds a reference, and close() ends them all, so the session is
// freed once its last handler has run; nothing else keeps it.
class Session : public Listed, public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Shared& shared, Loop& loop)
      : socket_(std::move(socket)), timer_(loop.context), shared_(shared), loop_(loop) {
    shared_.counters.sessions.fetch_add(1);
  }

  ~Session() {
    close();  // a no-op unless a step threw past every handler
    shared_.counters.sessions.fetch_sub(1);
  }

  void Start() {
    net::dispatch(loop_.context, [self = shared_from_this()] {
      error_code ignored;
      self->socket_.non_blocking(true, ignored);  // for the answers sent at once
      self->waitingSince_ = Clock::now();
      self->deadline_ = self->waitingSince_ + self->shared_.limits.idleTimeout;
      self->armTimer();
      self->waitForRequest();
    });
  }

  // Closes an idle connection for a newcomer past the cap.
  void CloseIdle() { close(); }

 private:
  enum class State { Idle, Head, Body, Working, Writing, Paused, Lingering, Closed };

  // ---- Time limits --------------------------------------------------------
  // One timer per connection enforces every limit. Each step only moves
  // deadline_; the timer is never set further ahead than the shortest
  // limit, so it always fires before any deadline a later step can set,
  // and then checks and re-arms. Re-arming per step instead made every
  // request reprogram the loop's timerfd, twice.
  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (deadline_ < timer_.expiry()) armTimer();  // the linger, the pause
  }
  void setDeadline(Clock::duration limit) { setDeadline(Clock::now() + limit); }

  void armTimer() {
    auto now = Clock::now();
    timer_.expires_at(std::min(deadline_, now + shared_.shortestLimit));
    timer_.async_wait(beast::bind_front_handler(&Session::onTimer, shared_from_this()));
  }

  void onTimer(error_code ec) {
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
  void waitForRequest() {
    state_ = State::Idle;
    freeRequest();
    recharge();
    auto now = Clock::now();
    if (now - waitingSince_ >= kDelayedAck) keepAckDelayed();
    waitingSince_ = now;
    setDeadline(now + shared_.limits.idleTimeout);
    if (bufferedSize() > 0) return parseBuffered();
    becomeIdle();
    readMore();
  }

  // A request that arrives whole (the usual case) is read into the inbox
  // and parsed there, so the connection holds no buffer of its own. Only
  // one that outgrows it moves to pending_, counted against the budget.
  // A read, rather than a wait for readability, also spares the event
  // loop re-arming the socket (an epoll_ctl) for every request.
  void readMore() {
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
      // Over its share even alone, it can never fit; else wait for room.
      if (charged_ + grows > loop_.share) return refuse(503);
      return waitForRoom(grows);
    }
    leaveWaitList();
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
  size_t restOfRequest() const {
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
  void keepAckDelayed() {
    int interactive = 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &interactive,
                 sizeof interactive);
  }

  void onInbox(error_code ec, size_t n) {
    if (state_ == State::Closed) return;
    if (ec) return close();  // the peer left (perhaps mid-request) or the socket failed
    leaveIdle();
    inboxUsed_ += n;
    parseBuffered();
  }

  void onPending(size_t old, error_code ec, size_t n) {
    if (state_ == State::Closed) return;
    if (ec) return close();
    pending_.resize(old + n);
    parseBuffered();
  }

  size_t bufferedSize() const { return pending_.empty() ? inboxUsed_ : pending_.size(); }

  void parseBuffered() {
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
  size_t feed(std::string_view bytes) {
    if (!parser_) {
      parser_.emplace(&req_, ParseLimits{shared_.limits.headLimit, shared_.limits.bodyLimit});
      state_ = State::Head;
      mayQueue_ = false;
      setDeadline(shared_.limits.headTimeout);  // one deadline for the whole head
    }
    return parser_->Feed(bytes);
  }

  void afterFeed() {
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
    if (!fits && parser_->HeadDone() && holdsMostWhole()) return refuse(503);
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

  void sendContinue() {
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

  // ---- The buffer budget --------------------------------------------------
  // Counts what the connection holds beyond its inbox against its loop's
  // share, and keeps it listed for shedding while (and only while) that
  // is part of an unfinished request, or bytes read beyond the request it
  // is answering (a client that never reads its answers would otherwise
  // hold them for as long as it takes in a little now and then). A whole
  // request, queued for the worker pool or paused, is counted instead
  // with its client's others on the loop (Holder), so that room is taken
  // back from the client holding the most; what was read behind it is
  // no more than what was read with its head (see readMore).
  void recharge() {
    size_t now = heapBytes(pending_) + heapBytes(req_);
    if (out_) now += heapBytes(out_->head) + heapBytes(out_->body);
    SessionList* list = nullptr;
    if ((state_ == State::Head || state_ == State::Body) && now > 0) list = &loop_.unfinished;
    else if ((state_ == State::Idle || state_ == State::Writing) && !pending_.empty())
      list = &loop_.readAhead;
    bool whole = (state_ == State::Working && jobPending_) || state_ == State::Paused;
    // The one allocation first, so that if it throws nothing is half counted.
    Holder* holder = nullptr;
    if (whole) {
      ClientKey network = NetworkOf(client_);
      holder = holder_ != nullptr && holder_->network == network
                   ? holder_
                   : &loop_.holders.try_emplace(network, Holder{network, 0, {}}).first->second;
    }
    size_t wholeBefore = holder_ != nullptr ? charged_ : 0;  // as counted in counters.whole
    if (shedList_ != nullptr) loop_.sheddable -= charged_;
    if (browserSized_) loop_.browserSized -= charged_;
    if (holder_ != nullptr) {
      holder_->bytes -= charged_;
      loop_.wholeHeld -= charged_;
    }
    if (list != shedList_) {
      if (shedList_ != nullptr) remove<&Listed::shed>(*shedList_, this);
      if (list != nullptr) pushBack<&Listed::shed>(*list, this);
      shedList_ = list;
    }
    if (holder != holder_) {
      if (holder_ != nullptr) leaveHolder();
      if (holder != nullptr) pushBack<&Listed::whole>(holder->sessions, this);
      holder_ = holder;
    }
    if (list != nullptr) loop_.sheddable += now;
    browserSized_ = list == &loop_.unfinished && now <= kBrowserHold;
    if (browserSized_) loop_.browserSized += now;
    if (holder_ != nullptr) {
      holder_->bytes += now;
      loop_.wholeHeld += now;
    }
    size_t wholeNow = holder_ != nullptr ? now : 0;
    if (wholeNow > wholeBefore)
      shared_.counters.whole.fetch_add(wholeNow - wholeBefore, std::memory_order_relaxed);
    else if (wholeNow < wholeBefore)
      shared_.counters.whole.fetch_sub(wholeBefore - wholeNow, std::memory_order_relaxed);
    if (now == charged_) return;
    bool freed = now < charged_;
    loop_.held = loop_.held + now - charged_;
    // Relaxed is enough: the total is a tally for tests and the cap's
    // arithmetic is per loop (loop_.held); nothing else is published
    // through it, and an atomic add stays exact on every architecture.
    if (!freed) shared_.counters.buffered.fetch_add(now - charged_, std::memory_order_relaxed);
    else shared_.counters.buffered.fetch_sub(charged_ - now, std::memory_order_relaxed);
    charged_ = now;
    if (freed) wakeWaiters(0);
  }

  // Off its client's holder, which goes once it holds nothing. (Its bytes
  // are already taken off.)
  void leaveHolder() {
    remove<&Listed::whole>(holder_->sessions, this);
    if (holder_->sessions.size == 0) loop_.holders.erase(ClientKey(holder_->network));
    holder_ = nullptr;
  }

  // Makes room in the loop's share for `bytes` more, taking it from other
  // connections in this order, and only when together they free enough,
  // so that none goes in vain:
  //   1. those holding read-ahead, oldest first, closed without an answer;
  //   2. those whose unfinished requests have held memory longest, closed
  //      without an answer; while whole requests are held, unfinished ones
  //      of a browser's size are kept back for 4;
  //   3. the whole requests of the client holding most of them, newest
  //      first, unless that client is this connection's own: each is
  //      answered 503 and closed; a job a worker has begun finishes;
  //   4. the unfinished requests of a browser's size, oldest first, and
  //      only for a connection whose client holds no whole request here:
  //      a client holding whole requests never sheds a sign-in that is
  //      only waiting to be read.
  // The answers of clients that read them are never shed. Room promised
  // to woken waiters is not taken. False if there is still no room.
  bool makeRoom(size_t bytes) {
    auto over = [&] { return loop_.held + loop_.promised + bytes > loop_.share; };
    if (!over()) return true;
    size_t lacking = loop_.held + loop_.promised + bytes - loop_.share;
    bool spareBrowsers = loop_.wholeHeld > 0;
    size_t browsers =
        spareBrowsers ? loop_.browserSized - (browserSized_ ? charged_ : 0) : 0;
    size_t early = loop_.sheddable - (shedList_ != nullptr ? charged_ : 0) - browsers;
    Holder* own = nullptr;
    Holder* top = nullptr;
    if (early < lacking) {
      own = ownHolder();
      top = topHolder();
      if (top == own) top = nullptr;
      size_t whole = top != nullptr ? sheddableWhole(*top, lacking - early) : 0;
      if (own != nullptr) browsers = 0;
      if (early + whole + browsers < lacking) return false;
    }
    loop_.shedding = true;
    auto shedListed = [&](SessionList& list, bool browserSized) {
      for (Listed* next = list.first; next != nullptr && over();) {
        auto* victim = static_cast<Session*>(next);
        next = next->shed.next;
        if (victim != this && (!spareBrowsers || victim->browserSized_ == browserSized))
          victim->close();  // unlists it, and frees all it held
      }
    };
    shedListed(loop_.readAhead, false);
    shedListed(loop_.unfinished, false);
    if (top != nullptr) {
      // The victim's last session going takes `top` with it: only `at` is
      // read after a shed.
      for (Listed* at = top->sessions.last; at != nullptr && over();) {
        auto* victim = static_cast<Session*>(at);
        at = at->whole.prev;
        victim->shedWhole();
      }
    }
    if (spareBrowsers && own == nullptr) shedListed(loop_.unfinished, true);
    loop_.shedding = false;
    wakeWaiters(bytes);  // what the victims freed beyond `bytes`
    return !over();
  }

  // The holder of this connection's client, once its head says who that
  // is; null while it holds no whole request here.
  Holder* ownHolder() {
    if (!parser_ || !parser_->HeadDone()) return nullptr;
    auto found = loop_.holders.find(NetworkOf(clientOf(req_)));
    return found != loop_.holders.end() ? &found->second : nullptr;
  }

  // Whether this connection's client holds the most in whole requests here.
  bool holdsMostWhole() {
    Holder* own = ownHolder();
    return own != nullptr && topHolder()->bytes <= own->bytes;
  }

  // The client holding the most in whole requests on the loop, if any.
  Holder* topHolder() {
    Holder* top = nullptr;
    for (auto& [network, holder] : loop_.holders)
      if (top == nullptr || holder.bytes > top->bytes) top = &holder;
    return top;
  }

  // What shedding `holder`'s whole requests newest first would free, up
  // to `enough`: a job a worker has begun can't be taken back.
  static size_t sheddableWhole(const Holder& holder, size_t enough) {
    size_t sum = 0;
    for (Listed* at = holder.sessions.last; at != nullptr && sum < enough; at = at->whole.prev) {
      auto* s = static_cast<Session*>(at);
      if (s->state_ == State::Paused || !s->begun_.load()) sum += s->charged_;
    }
    return sum;
  }

  // Answers this whole request 503 for room and closes after it. A queued
  // job is taken back first; one a worker has begun can't be, and is left
  // to finish. False if nothing was shed.
  bool shedWhole() {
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
    out_.emplace();
    PrepareError(503, heldInfo_, false, &*out_);
    write(false);
    return true;
  }

  // The share is full of what may not be shed: read nothing more until
  // enough of it frees, keeping the head's (or body's) deadline.
  void waitForRoom(size_t bytes) {
    need_ = bytes;
    if (!wait.on) {
      pushBack<&Listed::wait>(loop_.waiting, this);
      shared_.counters.waiting.fetch_add(1);
    }
    loop_.smallestNeed = std::min(loop_.smallestNeed, bytes);
  }

  // Wakes, first fit in order of arrival, the waiters whose need fits the
  // room that is free beyond `reserved`, so that one large need doesn't
  // hold back the smaller ones behind it. Each is woken once, on the
  // loop's next turn, with its room promised until then.
  void wakeWaiters(size_t reserved) {
    Loop& loop = loop_;
    if (loop.shedding || loop.waiting.first == nullptr) return;
    size_t taken = loop.held + loop.promised + reserved;
    if (taken >= loop.share) return;
    size_t room = loop.share - taken;
    if (room < loop.smallestNeed) return;
    size_t smallest = SIZE_MAX;
    for (Listed* at = loop.waiting.first; at != nullptr; at = at->wait.next) {
      auto* waiter = static_cast<Session*>(at);
      if (waiter->wakePosted_) continue;
      if (waiter->need_ > room) {
        smallest = std::min(smallest, waiter->need_);
        continue;
      }
      room -= waiter->need_;
      loop.promised += waiter->need_;
      waiter->wakePosted_ = true;
      net::post(loop.context, [self = waiter->shared_from_this()] { self->onRoom(); });
      if (room < loop.smallestNeed) return;  // the bound stays a bound
    }
    loop.smallestNeed = smallest;  // a full pass: exact
  }

  void onRoom() {
    if (!wakePosted_) return;  // closed meanwhile
    wakePosted_ = false;
    loop_.promised -= need_;
    readMore();
    // Still short (what held the room grew meanwhile): its promise may
    // fit another.
    if (wait.on && !wakePosted_) wakeWaiters(0);
  }

  void leaveWaitList() {
    if (wait.on) {
      remove<&Listed::wait>(loop_.waiting, this);
      shared_.counters.waiting.fetch_sub(1);
    }
    if (wakePosted_) {
      wakePosted_ = false;
      loop_.promised -= need_;
    }
  }

  // Past the loop's idle share, the connection idle longest makes way.
  // (waitingSince_ is when it began to wait.)
  void becomeIdle() {
    if (idle.on) return;
    pushBack<&Listed::idle>(loop_.idle, this);
    if (loop_.idle.size > loop_.idleShare) static_cast<Session*>(loop_.idle.first)->close();
    noteIdle();
  }

  void leaveIdle() {
    if (!idle.on) return;
    remove<&Listed::idle>(loop_.idle, this);
    noteIdle();
  }

  // Relaxed is enough for these two: the accepting thread reads them only
  // as a hint for which loop to ask, and that loop checks its own list,
  // on its own thread, before closing anything (closeIdle).
  void noteIdle() {
    loop_.idleCount.store(loop_.idle.size, std::memory_order_relaxed);
    auto* first = static_cast<Session*>(loop_.idle.first);
    if (first != nullptr)
      loop_.oldestIdle.store(first->waitingSince_.time_since_epoch().count(),
                             std::memory_order_relaxed);
  }

  // Frees the request's strings: cleared ones would keep their capacity
  // in every idle connection. (So would one assigned an empty string,
  // whose inline text is copied into the old buffer: only a swap frees.)
  void freeRequest() {
    for (std::string* s : {&req_.method, &req_.path, &req_.query, &req_.contentType, &req_.host,
                           &req_.origin, &req_.secFetchSite, &req_.forwardedFor, &req_.body}) {
      if (heapBytes(*s) > 0) std::string().swap(*s);
      else s->clear();
    }
  }

  // ---- Answering ----------------------------------------------------------
  void dispatch() {
    RequestInfo info = parser_->Info();
    parser_.reset();
    if (pauseEnds_ != Clock::time_point() && Clock::now() >= pauseEnds_) pauseEnds_ = {};
    if (pauseEnds_ != Clock::time_point() && clientOf(req_) == pausedClient_) {
      // The client was told "Retry-After: 1": its next request is answered
      // only then. One that resubmits at once would otherwise keep an I/O
      // thread busy refusing it, and the I/O threads come before bcrypt's,
      // so a flood of refusals would starve the very sign-ins the queue
      // holds. Only that client's: behind a proxy that keeps connections
      // alive, the next request on this one may be another client's. Only
      // the timer is pending meanwhile; the request is whole, so never shed.
      state_ = State::Paused;
      client_ = pausedClient_;  // whose whole request it holds meanwhile
      heldInfo_ = info;
      auto ends = std::exchange(pauseEnds_, Clock::time_point());
      recharge();
      return setDeadline(ends);
    }
    answer(info);
  }

  void answer(const RequestInfo& info) {
    const Route* route = Match(shared_.router, req_.path);
    if (route != nullptr && route->onWorkerPool != nullptr && route->onWorkerPool(req_))
      return runOnWorkerPool(route, info);
    Response res;
    try {
      res = Handle(route, req_);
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

  // The job reads req_ on a worker thread, while the loop leaves it alone
  // (even if the connection closes meanwhile), and posts its outcome back
  // to the loop with the job's reference, so the session is only ever
  // touched, freed and destroyed on its own loop.
  void runOnWorkerPool(const Route* route, const RequestInfo& info) {
    state_ = State::Working;
    client_ = clientOf(req_);
    heldInfo_ = info;  // for a 503 if it is shed while queued
    deadline_ = Clock::time_point::max();  // the connection waits as long as its job
    jobPending_ = true;
    begun_.store(false);
    recharge();
    Job job = [self = shared_from_this(), route, info](bool expired) mutable {
      self->begun_.store(true);  // past taking back
      std::optional<Response> res;
      bool ran = false;
      if (!self->peerGone_.load() && !expired) {
        ran = true;
        try {
          res = Handle(route, self->req_);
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
  void watchPeer() {
    socket_.async_wait(tcp::socket::wait_error,
                       beast::bind_front_handler(&Session::onPeerEvent, shared_from_this()));
  }

  void onPeerEvent(error_code ec) {
    if (ec || state_ != State::Working) return;  // cancelled once the job is done
    if (!peerReset()) return watchPeer();        // urgent data, say: still there
    peerGone_.store(true);
    close();
  }

  // Whose turn a request takes on the worker pool (web/client.h). The
  // peer is looked up once, and only for a connection that needs it.
  ClientKey clientOf(const Request& req) {
    if (!peerKnown_) {
      peer_ = PeerOfSocket(socket_.native_handle());
      peerKnown_ = true;
    }
    return ClientOf(peer_, req.forwardedFor);
  }

  bool peerReset() {
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(socket_.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
  }

  void onJobDone(std::optional<Response> res, bool ran, const RequestInfo& info) {
    jobPending_ = false;
    freeRequest();
    recharge();
    if (state_ == State::Closed) return;
    error_code ignored;
    socket_.cancel(ignored);  // the watch: only it is pending now
    if (!ran) return answerBusy(info);  // it waited too long, or lost its place
    if (!res) return close();           // its handler failed
    // A proxy's own address may stand for every visitor: never trusted so.
    if (res->provesOwner && !IsProxyItself(peer_, client_)) RememberOwner(shared_.workers, client_);
    respond(std::move(*res), info);
  }

  void answerBusy(const RequestInfo& info) {
    out_.emplace();
    PrepareError(503, info, info.keepAlive, &*out_);
    write(true);
  }

  void respond(Response&& res, const RequestInfo& info) {
    out_.emplace();
    Prepare(std::move(res), info, &*out_);
    write(false);
  }

  // Answers with the server's own error and closes the connection.
  void refuse(unsigned status) {
    RequestInfo info;
    if (parser_) info = parser_->Info();
    parser_.reset();
    freeBuffers();
    out_.emplace();
    PrepareError(status, info, false, &*out_);
    write(false);
  }

  // The answer is sent at once where the socket takes it whole (the usual
  // case), and the connection goes straight back to waiting for its next
  // request. Only what the socket can't take yet is left to the event
  // loop. Handing every answer to the loop instead would queue each
  // connection's next step behind every other connection's, so that with
  // thousands of them the loop would look for new events (new requests,
  // new connections) only once per lap over them all.
  void write(bool pauseAfter) {
    state_ = State::Writing;
    recharge();
    setDeadline(shared_.limits.ioTimeout);
    auto buffers = out_->Buffers();
    error_code ec;
    size_t sent = socket_.write_some(buffers, ec);  // the socket doesn't block
    if (ec && ec != net::error::would_block) return close();
    if (sent == net::buffer_size(buffers)) return written(pauseAfter, true);
    beast::buffers_suffix<std::array<net::const_buffer, 2>> rest(buffers);
    rest.consume(sent);
    net::async_write(socket_, rest,
                     beast::bind_front_handler(&Session::onWritten, shared_from_this(), pauseAfter));
  }

  void onWritten(bool pauseAfter, error_code ec, size_t) {
    if (state_ == State::Closed) return;
    if (ec) return close();
    written(pauseAfter, false);
  }

  void written(bool pauseAfter, bool atOnce) {
    bool keepAlive = out_->keepAlive;
    // Destroyed, not cleared: a cleared string keeps its capacity, and every
    // idle connection would hold a page's worth of it.
    out_.reset();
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

  // ---- Closing ------------------------------------------------------------
  // Closing with unread input makes the kernel reset the connection, which
  // can destroy the answer before the client reads it. So stop sending,
  // then discard input for a short while before closing.
  void lingerClose() {
    state_ = State::Lingering;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    freeBuffers();
    recharge();
    setDeadline(kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(net::buffer(inbox_), [self = shared_from_this()](error_code ec, size_t) {
      if (self->state_ == State::Closed) return;
      if (ec) return self->close();
      self->drain();
    });
  }

  void freeBuffers() {
    std::string().swap(pending_);
    inboxUsed_ = 0;
    if (!jobPending_) freeRequest();
  }

  // The one way out, from any state, and safe to repeat. Closing the socket
  // ends its pending read, write or watch, and cancelling the timer ends
  // the last wait, so every handler runs once more, sees Closed and lets
  // go. A job still queued is taken back, and its request freed at once;
  // the request a job that has begun reads is freed when it reports back.
  void close() {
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
    leaveWaitList();
    leaveIdle();
    parser_.reset();
    out_.reset();
    freeBuffers();
    recharge();
    shared_.counters.connections.fetch_sub(1);
  }

  tcp::socket socket_;
  net::steady_timer timer_;
  Shared& shared_;
  Loop& loop_;
  State state_ = State::Idle;
  Clock::time_point deadline_;
  Clock::time_point waitingSince_;  // when the connection last began to wait for a request
  std::array<char, kInbox> inbox_;
  size_t inboxUsed_ = 0;  // bytes at the start of inbox_ not yet parsed
  std::string pending_;   // instead of the inbox once a request outgrows it
  Request req_;
  std::optional<RequestParser> parser_;
  std::optional<Outgoing> out_;
  size_t charged_ = 0;                 // bytes counted in loop_.held
  SessionList* shedList_ = nullptr;    // the loop's list it may be shed from, if any
  bool browserSized_ = false;          // counted in loop_.browserSized
  Holder* holder_ = nullptr;           // its client's, while its request is whole
  size_t need_ = 0;                    // the room it waits for, while on loop_.waiting
  bool wakePosted_ = false;            // woken, with need_ promised, and not yet run
  bool jobPending_ = false;  // a worker may be reading req_
  Ticket ticket_ = 0;        // the job's, to take it back while it is queued
  std::atomic<bool> begun_{false};  // set by the worker that calls the job
  bool mayQueue_ = false;    // the request's route may send it to the worker pool
  bool peerKnown_ = false;
  Peer peer_;
  ClientKey client_;  // of the request on the worker pool, or refused by it
  // After a 503, that client's next request on this connection waits
  // until pauseEnds_. heldInfo_ is the whole request's, while it waits
  // or its job does.
  ClientKey pausedClient_;
  Clock::time_point pauseEnds_;
  RequestInfo heldInfo_;
  std::atomic<bool> peerGone_{false};  // read by the worker thread
};

// Takes new connections on a thread of its own and hands each to the I/O
// loops in turn, so that every connection lives on one event loop and
// needs no locking. Not on a loop: a busy loop takes one connection per
// batch of events it serves, so a crowd of thousands arriving at once
// would wait seconds, and meanwhile the kernel's accept queue fills and
// drops the newcomers' packets, which they resend only after a timeout.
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
      // A hint only (see noteIdle): a stale value picks a worse loop, never
      // a wrong close.
      if (loop->idleCount.load(std::memory_order_relaxed) == 0) continue;
      Clock::rep first = loop->oldestIdle.load(std::memory_order_relaxed);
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
    if (loop.idle.first == nullptr) return false;
    static_cast<Session*>(loop.idle.first)->CloseIdle();
    return true;
  }

  // On the connection's own loop, which registers it with its event loop.
  static void adopt(int fd, tcp protocol, Loop& loop, Shared& shared) {
    tcp::socket socket(loop.context);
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

size_t ReservedDescriptors(size_t ioThreads) { return 64 + 3 * ioThreads; }

size_t ConnectionCap(size_t descriptorLimit, size_t ioThreads) {
  size_t reserved = ReservedDescriptors(ioThreads);
  return descriptorLimit > 2 * reserved ? descriptorLimit - reserved : descriptorLimit / 2;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

base::Error Serve(const ServerOptions& options, const Router& router, WorkerPool& workers) {
  const ServerLimits& limits = options.limits;
  size_t threads = std::max<size_t>(1, options.ioThreads);
  std::vector<std::unique_ptr<Loop>> loops;
  loops.reserve(threads);
  size_t maxIdle = limits.maxIdleConnections != 0
                       ? limits.maxIdleConnections
                       : std::max(kMinIdle, kIdleMemory / kIdleCost);
  for (size_t i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<Loop>());
    loops.back()->share = std::max<size_t>(1, limits.bufferBudget / threads);
    loops.back()->idleShare = std::max<size_t>(1, maxIdle / threads);
  }

  std::vector<tcp::acceptor> acceptors;
  if (base::Error err = OpenAcceptors(loops[0]->context, options.address, &acceptors)) return err;

  ServerCounters ownCounters;  // Serve never returns: it lives as long as the sessions
  Shared shared{router, workers, limits,
                std::min({limits.headTimeout, limits.bodyTimeout, limits.ioTimeout,
                          limits.idleTimeout}),
                options.counters != nullptr ? *options.counters : ownCounters};
  size_t cap = limits.maxConnections;
  if (cap == 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) cap = 1 << 20;
    else cap = ConnectionCap(static_cast<size_t>(limit.rlim_cur), threads);
  }
  shared.counters.cap.store(cap);

  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  guards.reserve(loops.size());
  for (auto& loop : loops) guards.push_back(net::make_work_guard(loop->context));
  // The loops serve until the process ends; nothing joins their threads.
  // Serve never returns, so what the threads refer to lives as long as they.
  std::thread([&acceptors, &loops, &shared, cap] {
    Acceptor(acceptors, loops, shared, cap).Run();
  }).detach();
  for (size_t i = 1; i < threads; ++i)
    std::thread([&loop = loops[i]->context] { runLoop(loop); }).detach();
  runLoop(loops[0]->context);
}

}  // namespace web
