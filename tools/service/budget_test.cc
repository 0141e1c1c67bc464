// The byte budget, a connection's share of it, and the connection slots, on their
// own: what is admitted or refused at each limit, what is given back, and which
// connection makes room at the cap.
#include "tools/service/budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::tools {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ByteBudgetTest, TakesWhatFitsAndNothingOfWhatDoesNot) {
  struct Row {
    const char* note;
    std::uint64_t limit;
    std::uint64_t held;  // taken before, past the limit if need be
    std::uint64_t n;
    bool taken;
  } rows[] = {
      {"into an empty budget", 100, 0, 60, true},
      {"up to exactly the limit", 100, 40, 60, true},
      {"one byte past the limit", 100, 41, 60, false},
      {"more than the whole limit", 100, 0, 101, false},
      {"nothing, at the limit", 100, 100, 0, true},
      {"a byte, when held past the limit", 100, 150, 1, false},
      {"nothing, into a budget of nothing", 0, 0, 0, true},
      {"a byte, into a budget of nothing", 0, 0, 1, false},
      // held + n would wrap around to a small number.
      {"a sum past 2^64", kMax, 2, kMax - 1, false},
      {"the largest request", kMax, 0, kMax, true},
      {"the largest request, with a byte held", kMax, 1, kMax, false},
      {"the largest request, into a small budget", 100, 0, kMax, false},
  };
  for (const Row& r : rows) {
    ByteBudget budget(r.limit);
    budget.Take(r.held);
    EXPECT_EQ(budget.TryTake(r.n), r.taken) << r.note;
    EXPECT_EQ(budget.held(), r.taken ? r.held + r.n : r.held) << r.note;
  }
}

TEST(ByteBudgetTest, ThreadsTakingAtOnceNeverPassTheLimit) {
  constexpr std::uint64_t kLimit = 1000;
  constexpr int kThreads = 4;
  constexpr int kTriesEach = 5000;
  ByteBudget budget(kLimit);
  std::vector<int> taken(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&budget, &taken, t] {
      for (int i = 0; i < kTriesEach; ++i)
        if (budget.TryTake(1)) ++taken[static_cast<std::size_t>(t)];
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0;
  for (const int n : taken) total += static_cast<std::uint64_t>(n);
  EXPECT_EQ(total, kLimit);
  EXPECT_EQ(budget.held(), kLimit);
}

TEST(BudgetShareTest, GrowsWithinTheBudgetShrinksAlwaysAndGivesAllBackAtTheEnd) {
  ByteBudget budget(1000);
  {
    BudgetShare a(&budget);
    BudgetShare b(&budget);
    ASSERT_TRUE(a.TrySet(600));
    // Only what the share grows by is charged.
    EXPECT_TRUE(a.TrySet(700));
    EXPECT_EQ(budget.held(), 700u);
    // Another share cannot take what this one holds; the refusal leaves it as it was.
    EXPECT_FALSE(b.TrySet(301));
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.TrySet(300));
    EXPECT_EQ(budget.held(), 1000u);
    EXPECT_FALSE(a.TrySet(701));
    EXPECT_EQ(a.bytes(), 700u);
    // An answer takes its room past the limit; shrinking works however full the
    // budget is.
    a.Set(1500);
    EXPECT_EQ(budget.held(), 1800u);
    EXPECT_TRUE(a.TrySet(100));
    EXPECT_EQ(budget.held(), 400u);
    EXPECT_TRUE(b.TrySet(300));  // the same size: nothing to take
    EXPECT_EQ(budget.held(), 400u);
  }
  EXPECT_EQ(budget.held(), 0u) << "the shares' bytes outlived them";
}

// Slots for tests: each records whether it was evicted; the evict callback asks the
// slots something, as a connection's own close may, so that it would deadlock if it
// ran under their lock.
class ConnectionSlotsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Slot> NewSlot(ConnectionSlots& slots, const std::string& address) {
    auto slot = std::make_shared<Slot>(address);
    const std::size_t index = evicted_.size();
    evicted_.push_back(false);
    slot->evict = [this, &slots, index] {
      slots.admitted();
      evicted_[index] = true;
    };
    return slot;
  }
  // A new slot, admitted (a failure when it is not).
  std::shared_ptr<Slot> Admitted(ConnectionSlots& slots, const std::string& address) {
    auto slot = NewSlot(slots, address);
    std::size_t count = 0;
    EXPECT_EQ(slots.Admit(slot, &count), ConnectionSlots::Admission::kAdmitted) << address;
    return slot;
  }
  bool evicted(std::size_t index) const { return evicted_[index]; }

  std::vector<bool> evicted_;
};

using Admission = ConnectionSlots::Admission;

TEST_F(ConnectionSlotsTest, AdmitsUpToEachCapAndCountsWhatTheRefusingLimitCounted) {
  ConnectionSlots slots(3, 2, std::chrono::hours(1));
  std::vector<std::shared_ptr<Slot>> held;
  std::size_t count = 0;
  const struct Row {
    const char* address;
    Admission admission;
    std::size_t count;  // when refused
  } rows[] = {
      {"a", Admission::kAdmitted, 0},
      {"a", Admission::kAdmitted, 0},
      {"a", Admission::kTooManyFromAddress, 2},
      {"b", Admission::kAdmitted, 0},
      {"c", Admission::kTooMany, 3},
      {"a", Admission::kTooManyFromAddress, 2},
  };
  for (const Row& r : rows) {
    auto slot = NewSlot(slots, r.address);
    count = 0;
    const Admission got = slots.Admit(slot, &count);
    EXPECT_EQ(got, r.admission) << r.address << " after " << held.size();
    if (got == Admission::kAdmitted) {
      held.push_back(slot);
    } else {
      EXPECT_EQ(count, r.count) << r.address << " after " << held.size();
    }
  }
  EXPECT_EQ(slots.admitted(), 3u);
  // A second release of the same slot frees nothing more.
  slots.Release(held[0]);
  slots.Release(held[0]);
  EXPECT_EQ(slots.admitted(), 2u);
  // The freed room is the address's and the total's again.
  EXPECT_EQ(slots.Admit(NewSlot(slots, "a"), &count), Admission::kAdmitted);
  EXPECT_EQ(slots.Admit(NewSlot(slots, "c"), &count), Admission::kTooMany);
  for (std::size_t i = 0; i < evicted_.size(); ++i) EXPECT_FALSE(evicted(i)) << i;
}

TEST_F(ConnectionSlotsTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  ConnectionSlots slots(2, 10, std::chrono::hours(1));
  std::size_t count = 0;
  auto first = Admitted(slots, "a");
  auto second = Admitted(slots, "a");
  slots.Idle(second);
  slots.Idle(first);
  slots.Idle(first);  // idle again: still where it was in the line
  // The one idle longest goes; it is told to close, outside the lock.
  Admitted(slots, "b");
  EXPECT_TRUE(evicted(1));
  EXPECT_FALSE(evicted(0));
  EXPECT_EQ(slots.admitted(), 2u);
  // The evicted connection's next request finds its slot gone; its close frees
  // nothing more.
  EXPECT_FALSE(slots.Busy(second));
  slots.Release(second);
  EXPECT_EQ(slots.admitted(), 2u);
  // A connection busy again is not idle any more: with none idle, refused.
  EXPECT_TRUE(slots.Busy(first));
  EXPECT_EQ(slots.Admit(NewSlot(slots, "c"), &count), Admission::kTooMany);
  EXPECT_FALSE(evicted(0));
}

TEST_F(ConnectionSlotsTest, AtTheCapTheSlowestOfTheLongIncompleteRequestsMakesRoom) {
  ConnectionSlots slots(3, 10, std::chrono::milliseconds(1));
  std::vector<std::shared_ptr<Slot>> held;
  for (const std::uint64_t received : {5000u, 0u, 9000u}) {
    held.push_back(Admitted(slots, "a"));
    slots.Begin(held.back());
    held.back()->received.store(received);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // each is past the age
  Admitted(slots, "b");
  EXPECT_TRUE(evicted(1)) << "the one with the fewest bytes a second";
  EXPECT_TRUE(held[1]->evicted_slow);
  EXPECT_FALSE(evicted(0));
  EXPECT_FALSE(evicted(2));
  // A request that is whole is not incomplete any more, however slow it was: the
  // other one goes next.
  slots.Complete(held[0]);
  Admitted(slots, "c");
  EXPECT_TRUE(evicted(2));
  EXPECT_FALSE(evicted(0));
  EXPECT_FALSE(held[0]->evicted_slow);
  // None incomplete left: refused.
  std::size_t count = 0;
  EXPECT_EQ(slots.Admit(NewSlot(slots, "d"), &count), Admission::kTooMany);
  EXPECT_EQ(count, 3u);
}

TEST_F(ConnectionSlotsTest, AFreshIncompleteRequestIsNeverClosedToMakeRoom) {
  ConnectionSlots slots(1, 10, std::chrono::hours(1));
  std::size_t count = 0;
  slots.Begin(Admitted(slots, "a"));
  EXPECT_EQ(slots.Admit(NewSlot(slots, "b"), &count), Admission::kTooMany);
  EXPECT_FALSE(evicted(0));
}

TEST_F(ConnectionSlotsTest, ShedsTheOldestPartialRequestsUntilTheyFreeEnough) {
  ConnectionSlots slots(10, 10, std::chrono::hours(1));
  std::vector<std::shared_ptr<Slot>> held;
  for (int i = 0; i < 5; ++i) held.push_back(Admitted(slots, "a"));
  EXPECT_FALSE(slots.ShedPartials(1, held[0])) << "none partial";
  // Oldest first: 0, 1, 2, 3. A later Partial updates the bytes, not the place.
  slots.Partial(held[0], 100);
  slots.Partial(held[1], 100);
  slots.Partial(held[2], 100);
  slots.Partial(held[3], 100);
  slots.Partial(held[1], 300);
  // Whole again, or closed: not shed.
  slots.Whole(held[2]);
  slots.Release(held[3]);
  // 350 bytes: 0 (100) and 1 (300); the one asking is never shed.
  EXPECT_TRUE(slots.ShedPartials(350, held[4]));
  EXPECT_TRUE(evicted(0));
  EXPECT_TRUE(evicted(1));
  EXPECT_FALSE(evicted(2));
  EXPECT_FALSE(evicted(3));
  EXPECT_FALSE(evicted(4));
  // Shed ones are not shed again; the one asking is skipped.
  slots.Partial(held[4], 100);
  EXPECT_FALSE(slots.ShedPartials(1, held[4]));
  // Shedding leaves the slots to the connections' own close.
  EXPECT_EQ(slots.admitted(), 4u);
}

}  // namespace
}  // namespace tarvo::tools
