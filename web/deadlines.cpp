#include "web/deadlines.h"

#include <utility>

#include <boost/asio/error.hpp>

namespace web {

void Deadlines::join(std::shared_ptr<Timed> who, Clock::time_point at) {
  heap_.push_back({at, nullptr});
  put(heap_.size() - 1, {at, std::move(who)});
  siftUp(heap_.size() - 1);
  arm();
}

void Deadlines::earlier(size_t slot, Clock::time_point at) {
  heap_[slot].at = at;
  siftUp(slot);
  arm();
}

void Deadlines::Leave(Timed& who) {
  size_t slot = who.slot_;
  if (slot == Timed::kNowhere) return;
  who.slot_ = Timed::kNowhere;
  Place gone = std::move(heap_[slot]);  // dropped last, once the heap is whole again
  size_t last = heap_.size() - 1;
  if (slot != last) {
    put(slot, std::move(heap_[last]));
    heap_.pop_back();
    siftDown(slot);
    siftUp(slot);
  } else {
    heap_.pop_back();
  }
  // Its wait is left pending: it comes due at most once more, finds
  // nothing due and is set for the next.
}

void Deadlines::put(size_t slot, Place&& place) {
  heap_[slot] = std::move(place);
  heap_[slot].who->slot_ = slot;
}

void Deadlines::siftUp(size_t slot) {
  while (slot > 0) {
    size_t parent = (slot - 1) / 2;
    if (!(heap_[slot].at < heap_[parent].at)) return;
    Place moving = std::move(heap_[slot]);
    put(slot, std::move(heap_[parent]));
    put(parent, std::move(moving));
    slot = parent;
  }
}

void Deadlines::siftDown(size_t slot) {
  for (;;) {
    size_t least = slot;
    for (size_t child : {2 * slot + 1, 2 * slot + 2})
      if (child < heap_.size() && heap_[child].at < heap_[least].at) least = child;
    if (least == slot) return;
    Place moving = std::move(heap_[slot]);
    put(slot, std::move(heap_[least]));
    put(least, std::move(moving));
    slot = least;
  }
}

std::shared_ptr<Timed> Deadlines::popFirst() {
  std::shared_ptr<Timed> who = heap_.front().who;
  Leave(*who);
  return who;
}

// The timer waits for the first place only; it is set again only when a
// place comes first that is due before what it waits for.
void Deadlines::arm() {
  if (heap_.empty() || !(heap_.front().at < armedFor_)) return;
  armedFor_ = heap_.front().at;
  timer_.expires_at(armedFor_);  // ends the wait set for later, if any
  timer_.async_wait([this](boost::system::error_code ec) { onTimer(ec); });
}

void Deadlines::onTimer(boost::system::error_code ec) {
  if (ec == boost::asio::error::operation_aborted) return;  // set for sooner since
  armedFor_ = Clock::time_point::max();
  // Places that join during the round are due later than `now`, so the
  // round ends. A round takes at most kRound, so that thousands of
  // connections idle since the same burst don't hold up the loop's other
  // work while they close: the rest are due at once, on the next turn.
  auto now = Clock::now();
  for (size_t n = 0; n < kRound && !heap_.empty() && heap_.front().at <= now; ++n)
    popFirst()->OnDue();
  arm();
}

}  // namespace web
