// Each I/O thread's part of the budget: what its connections hold, what
// may be shed for room and in what order, who waits for room, and the
// idle bound. Only the loop's own thread touches its share, so it needs
// no lock: a loop can't take more than its own, and sheds among its own
// connections.
//
//   - everything a connection holds beyond its 1 KiB inbox (held only
//     while a read leaves bytes unparsed; web/session.h) (the
//     rest of an unfinished head or body, a whole request while its job
//     runs, pipelined bytes behind it, an answer being written) counts
//     against bufferBudget, shared out equally between the I/O threads so
//     that no thread can take another's room (how a session keeps what it
//     reads within that: web/session.h);
//   - past its share, a thread takes room back from other connections,
//     and only when together they free what was asked: first it closes,
//     without an answer, those holding read-ahead while their answers are
//     written (cutting such an answer short: the client never let the
//     server answer what it sent), then those whose unfinished requests
//     have held memory longest. Whole requests (queued for the worker
//     pool, or paused after a 503) are counted per client network (an
//     IPv6 /56, an IPv4 address: web/client.h) on each thread;
//     when the rest is not enough, the client holding the most of them
//     gives them up, newest first, each answered 503 with Retry-After and
//     then closed, never closed unanswered (a queued job is taken back
//     first; one a worker has begun finishes). A connection never takes
//     its own client's whole requests: that client's next request past
//     the share whose size wasn't known in advance (a chunked body) is
//     answered 503 in the same way instead of read. While whole requests
//     are held, an unfinished request of a browser's size (a head of up
//     to 8 KiB) is the last to go, and never for a client holding whole
//     requests. An answer being written to a client that holds no
//     read-ahead is never shed. A client that never reads thus holds no
//     more than its inbox and the answer being written;
//   - a request past a browser's size (holding more than 9 KiB, or a
//     body whose length says it will) takes room only from read-ahead
//     and from unfinished requests that have held memory for a second
//     or more (trickling); else it waits. Taking a request still
//     arriving, or a whole one, for another large one frees nothing in
//     the end: under a crowd of large bodies each would shed the next
//     before any was whole, and the I/O thread would spend itself on
//     reads it throws away, taking the CPU the hashing threads need;
//   - a body whose head gives its length has its room, all of it, before
//     any of it is read (its string is reserved whole);
//   - a connection that needs room the share can't give waits, reading
//     nothing, on its thread's wait list (within its head or body
//     timeout); as room frees, the waiters are woken first fit in order
//     of arrival, so a large need doesn't hold back the smaller ones. A
//     large waiter also looks again a second on, when what is unfinished
//     now is trickling, so a share full of stalled bodies frees without
//     a newcomer;
//   - idle connections (waiting for a request, holding nothing) are held
//     within maxIdleConnections, shared out between the I/O threads like
//     the budget: past its share, a thread closes its longest-idle one.
//
// A session is a Listed: the share keeps its places and its counts there,
// out of the session's reach, and acts on it (a close, a 503, a wake)
// through Listed's few virtuals. What a session may do to the share is
// the calls of Share. Nothing here allocates but a client network's first
// whole request, and each list is left in constant time from anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <unordered_map>

#include "web/client.h"
#include "web/server.h"

namespace web {

using Clock = std::chrono::steady_clock;

constexpr size_t kInbox = 1024;  // where a whole request is read; not counted

// What a connection's bytes are to the share, which decides what may go
// for room (the order above).
enum class Hold {
  Kept,        // never shed: an answer to a client that reads, a job a worker has begun
  Unfinished,  // part of a request still being read
  ReadAhead,   // bytes read beyond the request being answered
  Whole,       // a whole request, queued for the worker pool or paused
};

class Share;
class Listed;

// A session's places in its loop's lists. Each list is intrusive (no
// allocation, and a session leaves it in constant time from anywhere)
// and keeps the order in which its members joined.
struct Link {
  Listed* prev = nullptr;
  Listed* next = nullptr;
  bool on = false;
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

// A session as its loop's share sees it. The fields are the share's
// alone; the virtuals are what the share may ask of the session, and
// only the share calls them.
class Listed {
 protected:
  Listed() = default;
  ~Listed() = default;  // never destroyed through a Listed
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  friend class Share;

  // Closes without an answer, from any state, through the session's one
  // close: that gives back to the share all it held (Recharge with
  // nothing, LeaveWaitList, LeaveIdle).
  virtual void Close() = 0;
  // Answers a whole request 503 for room and closes after it. False if
  // nothing was shed (a job a worker has begun can't be taken back).
  virtual bool ShedWhole() = 0;
  // Whether ShedWhole would shed: the request is paused, or its job not begun.
  virtual bool WholeMayGo() const = 0;
  // Calls Share::Woken on the loop's next turn, with the session alive.
  virtual void Wake() = 0;
  // The client of the request being read, once its head says who it is.
  virtual bool ClientOfRequest(ClientKey* client) = 0;
  // What the request will hold once read, as far as its head says (0
  // while unknown). Asked only when room is short.
  virtual size_t ExpectedSize() const = 0;

  Link shed_;   // on readAhead or unfinished
  Link wait_;   // on waiting
  Link idle_;   // on idle
  Link whole_;  // on its client's Holder
  size_t charged_ = 0;               // bytes counted in held
  SessionList* shedList_ = nullptr;  // the list it may be shed from, if any
  bool browserSized_ = false;        // counted in browserSized
  Holder* holder_ = nullptr;         // its client's, while its request is whole
  size_t need_ = 0;                  // the room it waits for, while on waiting
  bool wakePosted_ = false;          // woken, with need_ promised, and not yet run
  Clock::time_point listedSince_;    // when it joined its shed list
  bool large_ = false;               // past a browser's size, as its last MakeRoom found
  Clock::time_point idleSince_;      // when it began to wait for a request
};

class Share {
 public:
  // `bytes` of the budget and `idle` connections held idle; the totals
  // of every share are kept in `counters`.
  Share(size_t bytes, size_t idle, ServerCounters& counters);

  // Counts `bytes` as what `s` holds now beyond its inbox, held as
  // `hold` (for Whole, of `client`), and wakes waiters if that frees room.
  // Between requests, and at its close, a session holds nothing.
  void Recharge(Listed& s, size_t bytes, Hold hold, const ClientKey& client);

  // Makes room for `bytes` more for `s`, shedding others in the order
  // above, and only when together they free enough, so that none goes in
  // vain. Room promised to woken waiters is not taken. False if there is
  // still no room.
  bool MakeRoom(Listed& s, size_t bytes);
  // Whether `s` could never have `bytes` more, even alone on the loop.
  bool BeyondShare(const Listed& s, size_t bytes) const;
  // Whether the client of the request `s` is reading holds the most in
  // whole requests here: its next chunked body past the share is refused.
  bool HoldsMostWhole(Listed& s);

  // The share is full of what may not be shed: `s` reads nothing more
  // until `bytes` frees. It keeps its place in the wait list (of arrival)
  // until it leaves it; Wake calls it back, once, with the room promised.
  void WaitForRoom(Listed& s, size_t bytes);
  // When `s`, waiting, may find room that is not free now, as trickling
  // requests may be shed for it (max if it isn't large, or no other
  // request is unfinished).
  Clock::time_point LookAgainAt(const Listed& s) const;
  // On the wait list, and not woken.
  bool Waits(const Listed& s) const { return s.wait_.on && !s.wakePosted_; }
  // Off the wait list, giving back any room promised to it.
  void LeaveWaitList(Listed& s);
  // The woken session's turn: false if it was called off meanwhile (a
  // close), else its promise is given back, for it to take the room.
  bool Woken(Listed& s);
  // After a woken session has tried: if it is still short (what held the
  // room grew meanwhile), its promise may fit another.
  void AfterWake(Listed& s);

  // Waiting for a request, holding nothing, since `since`. Past the idle
  // share, the connection idle longest is closed.
  void BecomeIdle(Listed& s, Clock::time_point since);
  void LeaveIdle(Listed& s);
  // Closes the longest-idle connection, for a newcomer past the cap.
  // False if none is idle.
  bool CloseLongestIdle();
  // For the accepting thread, as a hint for which loop to ask (a stale
  // value picks a worse loop, never a wrong close): how many are idle,
  // and since when the longest-idle one has been.
  size_t IdleCount() const { return idleCount_.load(std::memory_order_relaxed); }
  Clock::rep OldestIdle() const { return oldestIdle_.load(std::memory_order_relaxed); }

 private:
  struct ClientKeyHash {
    size_t operator()(const ClientKey& k) const {
      return std::hash<uint64_t>()(k.high * 0x9e3779b97f4a7c15ULL ^ k.low);
    }
  };

  void leaveHolder(Listed& s);
  Holder* ownHolder(Listed& s);
  Holder* topHolder();
  bool makeRoomForLarge(Listed& s, size_t bytes, size_t lacking, bool spareBrowsers);
  static size_t sheddableWhole(const Holder& holder, size_t enough);
  void wakeWaiters(size_t reserved);
  void noteIdle();

  ServerCounters& counters_;
  size_t share_ = 0;  // bytes of the budget this loop may hold
  size_t held_ = 0;   // bytes its sessions hold now
  // What may be shed for room, in the order it goes: connections holding
  // bytes read beyond the request they answer, then those holding part
  // of an unfinished request; oldest first in each.
  SessionList readAhead_;
  SessionList unfinished_;
  size_t sheddable_ = 0;     // bytes the two lists hold
  size_t browserSized_ = 0;  // of those, bytes of unfinished requests within kBrowserHold
  // Whole requests by client: what may be shed for room once the lists
  // above can't free enough, the client holding most of them first. At
  // most one entry per session, so bounded as the connections are.
  std::unordered_map<ClientKey, Holder, ClientKeyHash> holders_;
  size_t wholeHeld_ = 0;   // bytes the holders hold
  bool shedding_ = false;  // waking waiters waits until the shedding is done
  // Connections waiting for room, in order of arrival; those woken keep
  // their place until they have it, and the room they were woken for is
  // promised to them meanwhile.
  SessionList waiting_;
  size_t promised_ = 0;
  size_t smallestNeed_ = 0;  // no waiter needs less (a bound; exact after a full pass)
  // Connections waiting for a request with nothing buffered, the longest
  // idle first: the first closed past idleShare, or for a newcomer past
  // the connection cap. The count, and since when the first has been
  // idle, are read by the accepting thread.
  SessionList idle_;
  size_t idleShare_ = 1;
  std::atomic<size_t> idleCount_{0};
  std::atomic<Clock::rep> oldestIdle_{0};
};

}  // namespace web
