#include "web/share.h"

#include <algorithm>
#include <cstdint>

namespace web {
namespace {

// What an unfinished request of a browser's size holds at most: a head of
// up to 8 KiB, read in pieces that double from the inbox's, and the few
// strings parsed from it. A client holding whole requests never sheds one.
constexpr size_t kBrowserHead = size_t{8} * 1024;
constexpr size_t kBrowserHold = kBrowserHead + kInbox;
// An unfinished request that has held memory this long is trickling: a
// large body sent at any useful rate has ended well before.
constexpr auto kTrickling = std::chrono::seconds(1);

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

}  // namespace

Share::Share(size_t bytes, size_t idle, ServerCounters& counters)
    : counters_(counters), share_(bytes), idleShare_(idle) {}

// Counts what the connection holds beyond its inbox against its loop's
// share, and keeps it listed for shedding while (and only while) that
// is part of an unfinished request, or bytes read beyond the request it
// is answering (a client that never reads its answers would otherwise
// hold them for as long as it takes in a little now and then). A whole
// request, queued for the worker pool or paused, is counted instead
// with its client's others on the loop (Holder), so that room is taken
// back from the client holding the most; what was read behind it is
// no more than what was read with its head (see Session::readMore).
void Share::Recharge(Listed& s, size_t now, Hold hold, const ClientKey& client) {
  SessionList* list = nullptr;
  if (hold == Hold::Unfinished) list = &unfinished_;
  else if (hold == Hold::ReadAhead) list = &readAhead_;
  // The one allocation first, so that if it throws nothing is half counted.
  Holder* holder = nullptr;
  if (hold == Hold::Whole) {
    ClientKey network = NetworkOf(client);
    holder = s.holder_ != nullptr && s.holder_->network == network
                 ? s.holder_
                 : &holders_.try_emplace(network, Holder{network, 0, {}}).first->second;
  }
  size_t wholeBefore = s.holder_ != nullptr ? s.charged_ : 0;  // as counted in counters.whole
  if (s.shedList_ != nullptr) sheddable_ -= s.charged_;
  if (s.browserSized_) browserSized_ -= s.charged_;
  if (s.holder_ != nullptr) {
    s.holder_->bytes -= s.charged_;
    wholeHeld_ -= s.charged_;
  }
  if (list != s.shedList_) {
    if (s.shedList_ != nullptr) remove<&Listed::shed_>(*s.shedList_, &s);
    if (list != nullptr) {
      pushBack<&Listed::shed_>(*list, &s);
      s.listedSince_ = Clock::now();
    }
    s.shedList_ = list;
  }
  if (holder != s.holder_) {
    if (s.holder_ != nullptr) leaveHolder(s);
    if (holder != nullptr) pushBack<&Listed::whole_>(holder->sessions, &s);
    s.holder_ = holder;
  }
  if (list != nullptr) sheddable_ += now;
  s.browserSized_ = list == &unfinished_ && now <= kBrowserHold;
  if (s.browserSized_) browserSized_ += now;
  if (s.holder_ != nullptr) {
    s.holder_->bytes += now;
    wholeHeld_ += now;
  }
  size_t wholeNow = s.holder_ != nullptr ? now : 0;
  if (wholeNow > wholeBefore)
    counters_.whole.fetch_add(wholeNow - wholeBefore, std::memory_order_relaxed);
  else if (wholeNow < wholeBefore)
    counters_.whole.fetch_sub(wholeBefore - wholeNow, std::memory_order_relaxed);
  if (now == s.charged_) return;
  bool freed = now < s.charged_;
  held_ = held_ + now - s.charged_;
  // Relaxed is enough: the total is a tally for tests and the cap's
  // arithmetic is per loop (held_); nothing else is published
  // through it, and an atomic add stays exact on every architecture.
  if (!freed) counters_.buffered.fetch_add(now - s.charged_, std::memory_order_relaxed);
  else counters_.buffered.fetch_sub(s.charged_ - now, std::memory_order_relaxed);
  s.charged_ = now;
  if (freed) wakeWaiters(0);
}

// Off its client's holder, which goes once it holds nothing. (Its bytes
// are already taken off.)
void Share::leaveHolder(Listed& s) {
  remove<&Listed::whole_>(s.holder_->sessions, &s);
  if (s.holder_->sessions.size == 0) holders_.erase(ClientKey(s.holder_->network));
  s.holder_ = nullptr;
}

// Takes the room from other connections in this order:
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
// The answers of clients that read them are never shed. A request past a
// browser's size takes less (makeRoomForLarge).
bool Share::MakeRoom(Listed& s, size_t bytes) {
  auto over = [&] { return held_ + promised_ + bytes > share_; };
  if (!over()) return true;
  size_t lacking = held_ + promised_ + bytes - share_;
  bool spareBrowsers = wholeHeld_ > 0;
  s.large_ = std::max(s.charged_ + bytes, s.ExpectedSize()) > kBrowserHold;
  if (s.large_) return makeRoomForLarge(s, bytes, lacking, spareBrowsers);
  size_t browsers = spareBrowsers ? browserSized_ - (s.browserSized_ ? s.charged_ : 0) : 0;
  size_t early = sheddable_ - (s.shedList_ != nullptr ? s.charged_ : 0) - browsers;
  Holder* own = nullptr;
  Holder* top = nullptr;
  if (early < lacking) {
    own = ownHolder(s);
    top = topHolder();
    if (top == own) top = nullptr;
    size_t whole = top != nullptr ? sheddableWhole(*top, lacking - early) : 0;
    if (own != nullptr) browsers = 0;
    if (early + whole + browsers < lacking) return false;
  }
  shedding_ = true;
  auto shedListed = [&](SessionList& list, bool browserSized) {
    for (Listed* next = list.first; next != nullptr && over();) {
      Listed* victim = next;
      next = next->shed_.next;
      if (victim != &s && (!spareBrowsers || victim->browserSized_ == browserSized))
        victim->Close();  // unlists it, and frees all it held
    }
  };
  shedListed(readAhead_, false);
  shedListed(unfinished_, false);
  if (top != nullptr) {
    // The victim's last session going takes `top` with it: only `at` is
    // read after a shed.
    for (Listed* at = top->sessions.last; at != nullptr && over();) {
      Listed* victim = at;
      at = at->whole_.prev;
      victim->ShedWhole();
    }
  }
  if (spareBrowsers && own == nullptr) shedListed(unfinished_, true);
  shedding_ = false;
  wakeWaiters(bytes);  // what the victims freed beyond `bytes`
  return !over();
}

// Only read-ahead and trickling requests (browsers' kept back as in
// MakeRoom) go for a request past a browser's size; else it waits for
// room to free. Shedding a request still arriving, or a whole one, for
// another large one frees nothing in the end: under a crowd of large
// bodies each would shed the next before any was whole, and the I/O
// thread would spend itself reading what it throws away, taking the CPU
// that hashing needs.
bool Share::makeRoomForLarge(Listed& s, size_t bytes, size_t lacking, bool spareBrowsers) {
  auto since = Clock::now() - kTrickling;
  auto mayGo = [&](const Listed* v) { return v != &s && !(spareBrowsers && v->browserSized_); };
  size_t found = 0;
  for (Listed* v = readAhead_.first; v != nullptr && found < lacking; v = v->shed_.next)
    if (v != &s) found += v->charged_;
  for (Listed* v = unfinished_.first; v != nullptr && found < lacking && v->listedSince_ <= since;
       v = v->shed_.next)
    if (mayGo(v)) found += v->charged_;
  if (found < lacking) return false;
  auto over = [&] { return held_ + promised_ + bytes > share_; };
  shedding_ = true;
  for (Listed* next = readAhead_.first; next != nullptr && over();) {
    Listed* victim = next;
    next = next->shed_.next;
    if (victim != &s) victim->Close();
  }
  for (Listed* next = unfinished_.first; next != nullptr && over() && next->listedSince_ <= since;) {
    Listed* victim = next;
    next = next->shed_.next;
    if (mayGo(victim)) victim->Close();
  }
  shedding_ = false;
  wakeWaiters(bytes);
  return !over();
}

bool Share::BeyondShare(const Listed& s, size_t bytes) const { return s.charged_ + bytes > share_; }

// The holder of this connection's client, once its head says who that
// is; null while it holds no whole request here.
Holder* Share::ownHolder(Listed& s) {
  ClientKey client;
  if (!s.ClientOfRequest(&client)) return nullptr;
  auto found = holders_.find(NetworkOf(client));
  return found != holders_.end() ? &found->second : nullptr;
}

bool Share::HoldsMostWhole(Listed& s) {
  Holder* own = ownHolder(s);
  return own != nullptr && topHolder()->bytes <= own->bytes;
}

// The client holding the most in whole requests on the loop, if any.
Holder* Share::topHolder() {
  Holder* top = nullptr;
  for (auto& [network, holder] : holders_)
    if (top == nullptr || holder.bytes > top->bytes) top = &holder;
  return top;
}

// What shedding `holder`'s whole requests newest first would free, up
// to `enough`: a job a worker has begun can't be taken back.
size_t Share::sheddableWhole(const Holder& holder, size_t enough) {
  size_t sum = 0;
  for (Listed* at = holder.sessions.last; at != nullptr && sum < enough; at = at->whole_.prev) {
    if (at->WholeMayGo()) sum += at->charged_;
  }
  return sum;
}

// A second on, when every unfinished request there is now is trickling:
// so each waiter looks again as long after it began to wait as it came,
// rather than all of them at once, and in constant time. Only a large one:
// any other took all it could already, and only a wake brings it more.
Clock::time_point Share::LookAgainAt(const Listed& s) const {
  if (!s.large_) return Clock::time_point::max();
  const Listed* other = unfinished_.first != &s ? unfinished_.first : s.shed_.next;
  if (other == nullptr) return Clock::time_point::max();
  return Clock::now() + kTrickling;
}

void Share::WaitForRoom(Listed& s, size_t bytes) {
  s.need_ = bytes;
  if (!s.wait_.on) {
    pushBack<&Listed::wait_>(waiting_, &s);
    counters_.waiting.fetch_add(1);
  }
  smallestNeed_ = std::min(smallestNeed_, bytes);
}

// Wakes, first fit in order of arrival, the waiters whose need fits the
// room that is free beyond `reserved`, so that one large need doesn't
// hold back the smaller ones behind it. Each is woken once, on the
// loop's next turn, with its room promised until then.
void Share::wakeWaiters(size_t reserved) {
  if (shedding_ || waiting_.first == nullptr) return;
  size_t taken = held_ + promised_ + reserved;
  if (taken >= share_) return;
  size_t room = share_ - taken;
  if (room < smallestNeed_) return;
  size_t smallest = SIZE_MAX;
  for (Listed* waiter = waiting_.first; waiter != nullptr; waiter = waiter->wait_.next) {
    if (waiter->wakePosted_) continue;
    if (waiter->need_ > room) {
      smallest = std::min(smallest, waiter->need_);
      continue;
    }
    room -= waiter->need_;
    promised_ += waiter->need_;
    waiter->wakePosted_ = true;
    waiter->Wake();
    if (room < smallestNeed_) return;  // the bound stays a bound
  }
  smallestNeed_ = smallest;  // a full pass: exact
}

bool Share::Woken(Listed& s) {
  if (!s.wakePosted_) return false;  // closed meanwhile
  s.wakePosted_ = false;
  promised_ -= s.need_;
  return true;
}

void Share::AfterWake(Listed& s) {
  if (s.wait_.on && !s.wakePosted_) wakeWaiters(0);
}

void Share::LeaveWaitList(Listed& s) {
  if (s.wait_.on) {
    remove<&Listed::wait_>(waiting_, &s);
    counters_.waiting.fetch_sub(1);
  }
  if (s.wakePosted_) {
    s.wakePosted_ = false;
    promised_ -= s.need_;
  }
}

void Share::BecomeIdle(Listed& s, Clock::time_point since) {
  s.idleSince_ = since;
  if (s.idle_.on) return;
  pushBack<&Listed::idle_>(idle_, &s);
  if (idle_.size > idleShare_) idle_.first->Close();
  noteIdle();
}

void Share::LeaveIdle(Listed& s) {
  if (!s.idle_.on) return;
  remove<&Listed::idle_>(idle_, &s);
  noteIdle();
}

// On the loop's own thread, which checks its own list before closing
// anything: the accepting thread's hint may be stale.
bool Share::CloseLongestIdle() {
  if (idle_.first == nullptr) return false;
  idle_.first->Close();
  return true;
}

// Relaxed is enough for these two: the accepting thread reads them only
// as a hint for which loop to ask, and that loop checks its own list,
// on its own thread, before closing anything (CloseLongestIdle).
void Share::noteIdle() {
  idleCount_.store(idle_.size, std::memory_order_relaxed);
  if (idle_.first != nullptr)
    oldestIdle_.store(idle_.first->idleSince_.time_since_epoch().count(),
                      std::memory_order_relaxed);
}

}  // namespace web
