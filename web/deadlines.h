// Every connection's next deadline on one loop, in one heap under one
// timer. A connection holds no timer object of its own (a steady_timer
// and its pending wait cost about 200 bytes each, on every idle
// connection); it holds a place in its loop's heap instead.
//
// A place is kept lazily: moving a deadline later leaves the place where
// it is, so a busy keep-alive connection costs the heap nothing per
// request. The place then comes due early, the connection finds its
// deadline still ahead and joins again at it. Moving a deadline earlier
// moves the place at once. So a deadline is met to the timer's precision.
//
// The heap holds a reference to each member: a member in a state with
// nothing else pending (waiting for room, paused after a 503) is kept
// alive by its place, as it was by its own timer's wait.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "web/share.h"

namespace web {

// A member of a loop's heap. Only Deadlines touches the fields.
class Timed {
 protected:
  Timed() = default;
  ~Timed() = default;  // never destroyed through a Timed
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  friend class Deadlines;
  // Called on the loop once the place has come due; the member has left
  // the heap, and joins again if it is still waiting for something.
  virtual void OnDue() = 0;

  static constexpr size_t kNowhere = SIZE_MAX;
  size_t slot_ = kNowhere;  // its index in the heap
};

class Deadlines {
 public:
  explicit Deadlines(boost::asio::io_context& context) : timer_(context) {}
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // Makes `who` come due no later than `at`: it joins if it isn't in the
  // heap (`self` is its reference, asked for only then), and its place
  // moves earlier if it is due later. A later `at` leaves it be.
  template <typename Self>
  void DueBy(Timed& who, Clock::time_point at, const Self& self) {
    if (who.slot_ == Timed::kNowhere) return join(self(), at);
    if (at < heap_[who.slot_].at) earlier(who.slot_, at);
  }

  // Takes `who` out of the heap, if it is there, dropping the heap's
  // reference: the caller holds its own if it goes on using `who`.
  void Leave(Timed& who);

  size_t Size() const { return heap_.size(); }

 private:
  struct Place {
    Clock::time_point at;
    std::shared_ptr<Timed> who;
  };

  void join(std::shared_ptr<Timed> who, Clock::time_point at);
  void earlier(size_t slot, Clock::time_point at);
  void siftUp(size_t slot);
  void siftDown(size_t slot);
  void put(size_t slot, Place&& place);
  std::shared_ptr<Timed> popFirst();
  void arm();
  void onTimer(boost::system::error_code ec);

  static constexpr size_t kRound = 256;

  std::vector<Place> heap_;  // a binary min-heap on `at`
  boost::asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();  // the pending wait's, if any
};

}  // namespace web
