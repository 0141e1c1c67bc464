// Cancelling calls in flight: wherever a call waits (a name lookup, a connect, a race
// of connects, an answer, a resend pause; a send in engine_test.cc, which can shrink
// the call's own buffer), a cancel of its client identifier
// from another thread ends it with TARVORPC_E_CANCELLED long before its limit, with no
// callback after the cancel; calls of other identifiers and calls started after the
// cancel go on as before.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/lookup_testing.h"
#include "rpc/connect.h"
#include "rpc/engine.h"
#include "rpc/exchange.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

constexpr std::int32_t kLongLimitMs = 30000;
// Far below the limit, far above what a cancel takes even on a slow, busy machine:
// a call that ended within it was stopped by the cancel, not by its limit.
constexpr std::int64_t kEndedByTheCancelMs = 5000;

using Clock = std::chrono::steady_clock;

std::int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What one call's callback saw.
struct Replies {
  std::atomic<int> calls{0};
};
void TARVORPC_CALLBACK CountReply(std::uint32_t, std::uint32_t, const void*, std::uint32_t,
                                  void* user, std::uint32_t) {
  static_cast<Replies*>(user)->calls.fetch_add(1);
}

// A lookup that gives no answer until the test lets it go.
struct Held {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
};
Held held;
bool HeldLookup(const char*, std::vector<std::array<std::uint8_t, 4>>*) {
  std::unique_lock<std::mutex> lock(held.mutex);
  held.released_cv.wait_for(lock, std::chrono::seconds(60), [] { return held.released; });
  return false;
}

// The lookups of the race row: the address of a listener that never accepts, and ::1.
std::array<std::uint8_t, 4> full_queue_address;
bool FullQueueLookup(const char*, std::vector<std::array<std::uint8_t, 4>>* out) {
  out->push_back(full_queue_address);
  return true;
}
bool LoopbackV6Lookup(const char*, std::vector<std::array<std::uint8_t, 16>>* out) {
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  out->push_back(one);
  return true;
}

// Runs `call` on a thread of its own, cancels its client identifier after 200 ms and
// returns its result, with how long it went on after the cancel.
struct Cancelled {
  std::int32_t rc = -1;
  std::int32_t reached = -1;  // what the cancel returned
  std::int64_t after_cancel_ms = -1;
};
Cancelled RunAndCancel(RpcCall* call, std::uint32_t client_id) {
  Cancelled out;
  std::atomic<bool> done{false};
  std::thread runner([&] {
    out.rc = RunCall(call);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto cancelled_at = Clock::now();
  out.reached = CancelCalls(client_id);
  runner.join();
  out.after_cancel_ms = MsSince(cancelled_at);
  return out;
}

TEST(CancelTest, ACallEndsCancelledWhereverItWaits) {
  StartSockets();
  const FullQueueListener full_queue(TestIp(2));
  ASSERT_TRUE(full_queue.full()) << "the listener's queue never filled";
  unsigned o[4] = {};
  ASSERT_EQ(std::sscanf(TestIp(2), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]), 4);
  for (int i = 0; i < 4; ++i) full_queue_address[i] = static_cast<std::uint8_t>(o[i]);

  Peer silent(TestIp(3), [](const SeenRequest&) { return Action{{}, Action::After::kGoSilent}; });
  ASSERT_TRUE(silent.ok());
  // Every request answered with an empty answer: the call pauses before each resend.
  Peer unusable(TestIp(5), [](const SeenRequest& r) {
    if (r.header.command() == 0) return ServiceAnswer(r);
    return Reply(HttpResponse(""));
  });
  ASSERT_TRUE(unusable.ok());

  struct Row {
    const char* wait;
    std::string server;
    LookupFunction lookup;
    Lookup6Function lookup6;
    std::size_t body_bytes;
  };
  const Row rows[] = {
      {"a name lookup", "held.test", &HeldLookup, nullptr, 1},
      {"a connect", TestIp(2), nullptr, nullptr, 1},
      {"a race of connects", "race.test", &FullQueueLookup, &LoopbackV6Lookup, 1},
      {"an answer", TestIp(3), nullptr, nullptr, 1},
      {"a resend pause", TestIp(5), nullptr, nullptr, 1},
  };
  std::uint32_t client_id = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.wait);
    {
      std::lock_guard<std::mutex> lock(held.mutex);
      held.released = false;
    }
    if (row.lookup != nullptr) SetLookupForTesting(row.lookup, row.lookup6);
    Replies replies;
    auto call = PrepareCall(row.server.c_str(), kLongLimitMs);
    AddRequest(call.get(), client_id, 5, 5, std::string(row.body_bytes, 'x'), &replies,
               &CountReply);
    ::testing::internal::CaptureStdout();  // "addr ... not good..." of the loopback answers
    const Cancelled c = RunAndCancel(call.get(), client_id);
    ::testing::internal::GetCapturedStdout();
    if (row.lookup != nullptr) SetLookupForTesting(nullptr);
    {
      std::lock_guard<std::mutex> lock(held.mutex);
      held.released = true;
      held.released_cv.notify_all();
    }
    EXPECT_EQ(c.rc, TARVORPC_E_CANCELLED) << LastErrorText();
    EXPECT_EQ(c.reached, 1);
    EXPECT_LT(c.after_cancel_ms, kEndedByTheCancelMs);
    EXPECT_EQ(replies.calls.load(), 0);
    EXPECT_EQ(call->conn.socket, kInvalidSocket) << "a cancelled call's connection is closed";
    ++client_id;
  }
}

TEST(CancelTest, OnlyTheCancelledIdentifiersCallsEndAndLaterCallsRunAsBefore) {
  StartSockets();
  // Answers each request after 600 ms: both calls are waiting when the cancel comes.
  Peer slow(TestIp(10), [](const SeenRequest& r) {
    Action a = ServiceAnswer(r);
    if (r.header.command() != 0 && !a.segments.empty()) a.segments.front().delay_ms = 600;
    return a;
  });
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(CancelCalls(7), 0) << "no call of 7 in flight";

  Replies cancelled_replies;
  Replies other_replies;
  auto cancelled = PrepareCall(TestIp(10), kLongLimitMs);
  AddRequest(cancelled.get(), 7, 5, 5, "x", &cancelled_replies, &CountReply);
  auto other = PrepareCall(TestIp(10), kLongLimitMs);
  AddRequest(other.get(), 8, 5, 5, "y", &other_replies, &CountReply);
  std::int32_t other_rc = -1;
  std::thread other_runner([&] { other_rc = RunCall(other.get()); });
  const Cancelled c = RunAndCancel(cancelled.get(), 7);
  other_runner.join();
  EXPECT_EQ(c.rc, TARVORPC_E_CANCELLED);
  EXPECT_EQ(c.reached, 1);
  EXPECT_EQ(cancelled_replies.calls.load(), 0);
  EXPECT_EQ(other_rc, 0) << "another identifier's call runs on to its answer";
  EXPECT_EQ(other_replies.calls.load(), 1);

  // The cancel is not a lasting flag: the next call of 7 gets its answer.
  Replies later_replies;
  auto later = PrepareCall(TestIp(10), kLongLimitMs);
  AddRequest(later.get(), 7, 5, 5, "z", &later_replies, &CountReply);
  EXPECT_EQ(RunCall(later.get()), 0) << LastErrorText();
  EXPECT_EQ(later_replies.calls.load(), 1);
}

// Calls and cancels from many threads at random: every call ends answered or
// cancelled, an answered one with its reply, a cancelled one with none after it.
TEST(CancelTest, ManyThreadsCallingAndCancellingAtRandom) {
  StartSockets();
  Peer peer(TestIp(20), [](const SeenRequest& r) {
    Action a = ServiceAnswer(r);
    if (r.header.command() != 0 && !a.segments.empty()) a.segments.front().delay_ms = 5;
    return a;
  });
  ASSERT_TRUE(peer.ok());
  constexpr int kCallers = 8;
  constexpr std::uint32_t kIdentifiers = 4;
  const auto until = Clock::now() + std::chrono::seconds(3);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t id = static_cast<std::uint32_t>(t) % kIdentifiers;
      while (Clock::now() < until) {
        Replies replies;
        auto call = PrepareCall(TestIp(20), kLongLimitMs);
        AddRequest(call.get(), id, 5, 5, "x", &replies, &CountReply);
        const std::int32_t rc = RunCall(call.get());
        if (rc == 0 && replies.calls.load() == 1) {
          ++answered;
        } else if (rc == TARVORPC_E_CANCELLED && replies.calls.load() == 0) {
          ++cancelled;
        } else {
          ++wrong;
        }
        id = (id + 1) % kIdentifiers;
      }
    });
  }
  std::thread canceller([&] {
    std::mt19937 random(12345);
    while (!stop) {
      CancelCalls(random() % kIdentifiers);
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  canceller.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(answered.load(), 0);
  EXPECT_GT(cancelled.load(), 0);
  std::printf("answered %d, cancelled %d\n", answered.load(), cancelled.load());
}

}  // namespace
}  // namespace tarvo::testing
