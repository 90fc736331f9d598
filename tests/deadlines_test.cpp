#include "web/deadlines.h"

#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using web::Clock;

struct Member final : web::Timed, std::enable_shared_from_this<Member> {
  std::vector<Clock::time_point>* calls = nullptr;  // when each member came due, in order
  Clock::time_point dueAt;                          // the earliest it was asked for
  int times = 0;
  void OnDue() override {
    ++times;
    calls->push_back(dueAt);
    EXPECT_GE(Clock::now(), dueAt);
  }
  auto self() {
    return [this] { return std::shared_ptr<web::Timed>(shared_from_this(), this); };
  }
};

// Joins, moves earlier and later, and leaves at random, against what the
// heap promises: each member still in comes due once, not before the
// earliest time it was given, and in the order of those times.
TEST(Deadlines, MembersComeDueOnceInOrderOfTheirEarliestTime) {
  boost::asio::io_context context;
  web::Deadlines deadlines(context);
  std::mt19937 rng(7);  // NOLINT(cert-msc51-cpp): the same sequence each run, to replay a failure
  std::vector<Clock::time_point> calls;
  std::vector<std::shared_ptr<Member>> members;
  auto start = Clock::now();
  auto at = [&] { return start + std::chrono::milliseconds(5 + rng() % 60); };
  for (int i = 0; i < 200; ++i) {
    auto m = std::make_shared<Member>();
    m->calls = &calls;
    m->dueAt = at();
    deadlines.DueBy(*m, m->dueAt, m->self());
    members.push_back(m);
  }
  std::vector<bool> left(members.size(), false);
  for (int step = 0; step < 300; ++step) {
    size_t i = rng() % members.size();
    auto& m = *members[i];
    auto t = at();
    switch (rng() % 3) {
      case 0:  // earlier or later: only earlier counts
        deadlines.DueBy(m, t, m.self());
        if (!left[i] && t < m.dueAt) m.dueAt = t;
        if (left[i]) {  // joins again
          m.dueAt = t;
          left[i] = false;
        }
        break;
      case 1:
        deadlines.Leave(m);
        left[i] = true;
        break;
      default:
        break;
    }
  }
  size_t in = 0;
  for (bool l : left) in += l ? 0 : 1;
  EXPECT_EQ(deadlines.Size(), in);
  context.run_for(200ms);
  EXPECT_EQ(deadlines.Size(), 0u);
  EXPECT_EQ(calls.size(), in);
  EXPECT_TRUE(std::is_sorted(calls.begin(), calls.end()));
  for (size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i]->times, left[i] ? 0 : 1);
}

// The heap's reference is a member's only one while nothing else holds
// it: the member lives until it comes due or leaves.
TEST(Deadlines, PlaceKeepsItsMemberAlive) {
  boost::asio::io_context context;
  web::Deadlines deadlines(context);
  std::vector<Clock::time_point> calls;
  std::weak_ptr<Member> due, gone;
  {
    auto a = std::make_shared<Member>();
    auto b = std::make_shared<Member>();
    a->calls = b->calls = &calls;
    a->dueAt = Clock::now() + 5ms;
    b->dueAt = Clock::now() + 1h;
    deadlines.DueBy(*a, a->dueAt, a->self());
    deadlines.DueBy(*b, b->dueAt, b->self());
    due = a;
    gone = b;
  }
  EXPECT_FALSE(due.expired());
  EXPECT_FALSE(gone.expired());
  deadlines.Leave(*gone.lock());
  EXPECT_TRUE(gone.expired());
  context.run_for(100ms);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(due.expired());
}

}  // namespace
