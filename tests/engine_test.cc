// The call engine's steps against a scripted service, for the outcomes that the
// exported functions cannot be driven to deterministically: a send on a connection
// that was reset before it, and a send that runs into the time limit. (Over loopback
// the kernel's send buffer grows to hold a whole unread request of the largest size,
// so only a test that can shrink the caller's own buffer makes such a send wait.)
#include "rpc/engine.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/lookup_testing.h"
#include "proxy/route.h"
#include "proxy/system_proxy_testing.h"
#include "rpc/cancel.h"
#include "rpc/connect.h"
#include "rpc/exchange.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

TEST(EngineTest, HelloOnAResetConnectionFailsToSend) {
  std::atomic<bool> reset{false};
  StartSockets();
  SocketHandle listener = Listen(TestIp(90), 80);
  ASSERT_NE(listener, kInvalidSocket);
  auto call = PrepareCall(TestIp(90), 10000);
  AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
  ASSERT_EQ(OpenConnection(call.get()), kSetupConnected);
  SocketHandle accepted = Accept(listener, 5000);
  ASSERT_NE(accepted, kInvalidSocket);
  Reset(&accepted);
  // The reset has arrived once the socket reads as ready (a receive would fail).
  ASSERT_TRUE(WaitReadable(call->conn.socket, 5000));
  EXPECT_EQ(StreamHello(call.get()), kHelloSendFailed);
  EXPECT_EQ(call->pending.size(), 1u);  // the hello was dropped
  CloseSocket(&listener);
}

// Connects a call to a raw listener and completes its hello by hand; returns the
// service's side of the connection.
SocketHandle ConnectAndGreet(RpcCall* call, SocketHandle listener) {
  EXPECT_EQ(OpenConnection(call), kSetupConnected);
  SocketHandle accepted = Accept(listener, 5000);
  EXPECT_NE(accepted, kInvalidSocket);
  EXPECT_EQ(StreamHello(call), kHelloSent);
  const std::uint32_t hello_sequence = call->pending.back().sequence;
  const std::string answer = HttpResponse(ReplyPacket(0, hello_sequence, 0, "echo-1", "", 0));
  EXPECT_TRUE(SendBytes(accepted, answer.data(), answer.size()));
  EXPECT_EQ(StreamReceive(call, true), kReceiveHandled);
  EXPECT_EQ(call->pending.size(), 1u);
  return accepted;
}

TEST(EngineTest, RequestOnAResetConnectionFailsToSend) {
  StartSockets();
  SocketHandle listener = Listen(TestIp(93), 80);
  ASSERT_NE(listener, kInvalidSocket);
  auto call = PrepareCall(TestIp(93), 10000);
  AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
  SocketHandle accepted = ConnectAndGreet(call.get(), listener);
  Reset(&accepted);
  ASSERT_TRUE(WaitReadable(call->conn.socket, 5000));
  EXPECT_EQ(StreamSendRequest(call.get()), kSendFailed);
  CloseSocket(&listener);
}

// A call of `client_id` greeted by a raw listener on TestIp(`ip`) that will never read
// its request: with both sides' buffers small, sending the request has to wait.
struct SendThatWaits {
  SendThatWaits(int ip, std::int32_t limit_ms, std::uint32_t client_id) {
    StartSockets();
    listener = Listen(TestIp(ip), 80);
    EXPECT_NE(listener, kInvalidSocket);
    SetSmallReceiveBuffer(listener);
    call = PrepareCall(TestIp(ip), limit_ms);
    AddRequest(call.get(), client_id, 5, 5, std::string(2000000, 'r'), nullptr, nullptr);
    accepted = ConnectAndGreet(call.get(), listener);
    SetSmallSendBuffer(call->conn.socket);
  }
  ~SendThatWaits() {
    CloseSocket(&accepted);
    CloseSocket(&listener);
  }
  SocketHandle listener = kInvalidSocket;
  SocketHandle accepted = kInvalidSocket;
  std::unique_ptr<RpcCall> call;
};

TEST(EngineTest, RequestToAServiceThatStopsReadingEndsAtTheTimeLimit) {
  SendThatWaits send(94, 1000, 1);
  // The service never reads the request: the send waits until the limit, then gives up.
  EXPECT_EQ(StreamSendRequest(send.call.get()), kSendTimeExpired);
  EXPECT_TRUE(TimeExpired(*send.call));
}

// A send waiting for room in the socket's buffer ends as soon as the call is cancelled,
// long before the limit.
TEST(EngineTest, ASendThatWaitsEndsWhenTheCallIsCancelled) {
  SendThatWaits send(89, 30000, 9);
  RpcCall* const call = send.call.get();
  int outcome = -1;
  bool cancelled = false;
  std::thread sender([&] {
    const CancelRegistration registration(9);
    outcome = StreamSendRequest(call);
    cancelled = registration.cancelled();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CancelCalls(9), 1);
  sender.join();
  const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(outcome, kSendFailed) << "the send was cut short, not finished";
  EXPECT_LT(waited_ms, 5000) << "the send waited on after the cancel";
}

// A call whose limit is gone before it connects begins no connect and ends with 4;
// one begun with a wait of zero would connect or not by how fast the machine is. On a
// connection kept from an earlier call there is no connect to wait for: the hello is
// attempted, and the limit found gone after it ends the call with 6.
TEST(EngineTest, LimitGoneBeforeTheConnectOrTheHelloEndsTheCallWith4Or6) {
  Peer peer(TestIp(91));
  ASSERT_TRUE(peer.ok());
  auto late = [&peer] {
    auto call = PrepareCall(peer.ip().c_str(), 1000);
    AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
    call->start_time -= 5000;  // as if the call had started long ago
    return call;
  };
  {
    SCOPED_TRACE("new connection");
    auto call = late();
    EXPECT_EQ(RunCall(call.get()), 4) << LastErrorText();
    EXPECT_EQ(call->conn.socket, kInvalidSocket);
    EXPECT_EQ(peer.Connections(), 0) << "a connect was begun with no time left";
  }
  {
    SCOPED_TRACE("kept connection");
    std::string why;
    ASSERT_EQ(SetConnectionOption("connection_reuse", "on", &why), 0) << why;
    auto first = PrepareCall(peer.ip().c_str(), 10000);
    AddRequest(first.get(), 1, 5, 5, "x", nullptr, nullptr);
    ASSERT_EQ(RunCall(first.get()), 0) << LastErrorText();
    auto call = late();
    EXPECT_EQ(RunCall(call.get()), 6) << LastErrorText();
    EXPECT_EQ(call->conn.socket, kInvalidSocket);
    EXPECT_EQ(peer.Connections(), 1) << "the kept connection was not the one used";
  }
}

TEST(EngineTest, PendingListHoldsOneHelloAtMost) {
  Peer peer(TestIp(92), [](const SeenRequest&) { return Action{{}, Action::After::kGoSilent}; });
  ASSERT_TRUE(peer.ok());
  auto call = PrepareCall(TestIp(92), 10000);
  AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
  ASSERT_EQ(OpenConnection(call.get()), kSetupConnected);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(StreamHello(call.get()), kHelloSent);
  ASSERT_EQ(call->pending.size(), 2u);
  EXPECT_FALSE(call->pending.front().is_hello);
  EXPECT_TRUE(call->pending.back().is_hello);
}

// The names the scripted resolver was asked for; "proxy.test" is TestIp(95).
std::mutex asked_mutex;
std::vector<std::string> asked;
bool ScriptedLookup(const char* name, std::vector<std::array<std::uint8_t, 4>>* out) {
  {
    std::lock_guard<std::mutex> lock(asked_mutex);
    asked.emplace_back(name);
  }
  if (std::string(name) != "proxy.test") return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(TestIp(95), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  out->push_back({static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                  static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d)});
  return true;
}

TEST(EngineTest, ThroughAProxyTheServerNameIsLeftToItAndThePrivateProxyIsTaken) {
  Peer proxy(TestIp(95));
  ASSERT_TRUE(proxy.ok());
  SetLookupForTesting(&ScriptedLookup);
  ASSERT_TRUE(SetHostProxySetting("proxy.test:80"));
  auto call = PrepareCall("svc.example", 10000);
  AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  const std::int32_t rc = RunCall(call.get());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  SetHostProxySetting(nullptr);
  SetLookupForTesting(nullptr);
  EXPECT_EQ(rc, 0) << LastErrorText();
  // Only the proxy was looked up, and its loopback answer was used as it came.
  EXPECT_EQ(asked, std::vector<std::string>{"proxy.test"});
  EXPECT_EQ(printed, "");
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.compare(0, 33, "POST http://svc.example/ HTTP/1.1"), 0) << seen[0].head;
}

// A system configuration whose list starts with a proxy that refuses, then one that
// answers 502 to the hello, then the proxy peer at TestIp(97), then DIRECT.
void ListOfProxies(const std::string&, std::uint64_t, SystemProxyAnswer* out) {
  out->found = true;
  out->source = "pac";
  for (const int n : {96, 98, 97}) {
    ProxyListEntry entry;
    entry.proxy.host = TestIp(n);
    out->entries.push_back(entry);
  }
  ProxyListEntry direct;
  direct.direct = true;
  out->entries.push_back(direct);
}

TEST(EngineTest, AListOfProxiesIsTriedInOrderUntilOneReachesTheService) {
  Peer bad_gateway(TestIp(98), [](const SeenRequest&) {
    return Reply(HttpResponse("no route", "HTTP/1.1 502 Bad Gateway"));
  });
  Peer proxy(TestIp(97));
  ASSERT_TRUE(bad_gateway.ok() && proxy.ok());
  SetSystemProxyForTesting(&ListOfProxies);
  auto call = PrepareCall(TestIp(99), 10000);  // nothing listens there
  AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  const std::int32_t rc = RunCall(call.get());
  ::testing::internal::GetCapturedStdout();
  SetSystemProxyForTesting(nullptr);
  EXPECT_EQ(rc, 0) << LastErrorText();
  EXPECT_EQ(call->route_index, 2u);
  EXPECT_EQ(bad_gateway.Requests().size(), 1u);  // the hello, answered by the proxy itself
  EXPECT_EQ(proxy.Requests().size(), 2u);
  // Why the first two failed is kept for the text of a call that fails in the end.
  EXPECT_NE(call->reasons.route_failures.find("connect to the proxy " + std::string(TestIp(96))),
            std::string::npos)
      << call->reasons.route_failures;
  EXPECT_NE(call->reasons.route_failures.find("502 Bad Gateway"), std::string::npos)
      << call->reasons.route_failures;

  // With the third gone too, the call goes direct last, and fails as a direct call would,
  // with the reasons of the routes before it.
  proxy.SetHandler([](const SeenRequest&) {
    return Reply(HttpResponse("", "HTTP/1.1 503 Service Unavailable"));
  });
  SetSystemProxyForTesting(&ListOfProxies);
  auto last = PrepareCall(TestIp(99), 10000);
  AddRequest(last.get(), 1, 5, 5, "x", nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunCall(last.get()), 3);
  ::testing::internal::GetCapturedStdout();
  SetSystemProxyForTesting(nullptr);
  EXPECT_FALSE(last->via_proxy);
  const std::string why = LastErrorText();
  EXPECT_NE(why.find("connect to " + std::string(TestIp(99)) + ":80 failed"), std::string::npos)
      << why;
  EXPECT_NE(why.find("; before: "), std::string::npos) << why;
}

bool ZeroThenPrivate(const char*, std::vector<std::array<std::uint8_t, 4>>* out) {
  *out = {{0, 0, 0, 0}, {10, 1, 2, 3}};
  return true;
}

TEST(EngineTest, ANameWhoseEveryAnswerTheFilterPassesOverSaysWhichAndWhy) {
  SetLookupForTesting(&ZeroThenPrivate);
  auto call = PrepareCall("svc.example", 2000);
  AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
  ::testing::internal::CaptureStdout();
  const std::int32_t rc = RunCall(call.get());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  SetLookupForTesting(nullptr);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(printed, "addr 0.0.0.0 not good...\naddr 10.1.2.3 not good...\n");
  EXPECT_EQ(LastErrorText(),
            "every address of \"svc.example\" was passed over by the address filter: "
            "0.0.0.0 (unassigned), 10.1.2.3 (private); the first, 0.0.0.0, cannot be called");
}

// An IPv6 server text, bare or in brackets, is called over IPv6; the Host field keeps
// the brackets, and the filter's line names the loopback address it had to take.
TEST(EngineTest, AnIpv6ServerTextIsCalledOverIpv6) {
  Peer peer(
      "::1", [](const SeenRequest& r) { return ServiceAnswer(r); }, 0);
  if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  for (const char* server : {"[::1]", "::1", "[0:0::1]"}) {
    SCOPED_TRACE(server);
    auto call = PrepareCall(server, 10000);
    call->stream_port = peer.port();
    AddRequest(call.get(), 1, 5, 5, "x", nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    const std::int32_t rc = RunCall(call.get());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "addr [::1] not good...\n");
    EXPECT_EQ(rc, 0) << LastErrorText();
  }
  const std::vector<SeenRequest> seen = peer.Requests();
  ASSERT_FALSE(seen.empty());
  const std::string host = "Host: [::1]:" + std::to_string(peer.port()) + "\r\n";
  EXPECT_NE(seen.front().head.find(host), std::string::npos) << seen.front().head;
}

TEST(EngineTest, ResendPausesFollowTheirScheduleAndNeverPassTheLimit) {
  const struct {
    std::uint32_t round;
    std::uint32_t pause_ms;
  } schedule[] = {{0, 0},     {1, 0},       {2, 10},           {3, 20},  {4, 40},
                  {5, 80},    {6, 160},     {7, 320},          {8, 640}, {9, 1000},
                  {10, 1000}, {1000, 1000}, {UINT32_MAX, 1000}};
  for (const auto& row : schedule) {
    EXPECT_EQ(ResendPauseMs(row.round), row.pause_ms) << "round " << row.round;
  }

  auto call = PrepareCall("x", 10000);
  EXPECT_TRUE(PauseBeforeResend(*call, 1));
  EXPECT_TRUE(PauseBeforeResend(*call, 2));
  EXPECT_GT(RemainingMs(*call), 0);

  // 50 ms left and a pause of a second due: the pause lasts to the limit, no further.
  call->start_time = MonotonicMs() - 9950;
  const std::uint64_t start = MonotonicMs();
  EXPECT_FALSE(PauseBeforeResend(*call, 9)) << "a resend was let through past the limit";
  EXPECT_LE(RemainingMs(*call), 0);
  EXPECT_LT(MonotonicMs() - start, 900u) << "the pause was not cut to the time left";

  // No time left and no pause due: nothing more is to be sent either.
  call->start_time -= 1000;
  EXPECT_FALSE(PauseBeforeResend(*call, 1));
}

TEST(EngineTest, RemainingTimeIsClampedAndMeasuredFromTheStart) {
  auto call = PrepareCall("x", 1);
  EXPECT_EQ(call->time_limit_ms, 1);
  EXPECT_EQ(PrepareCall("x", 0)->time_limit_ms, 2147483647);
  EXPECT_EQ(PrepareCall("x", -1)->time_limit_ms, 2147483647);
  EXPECT_EQ(AddressText(*PrepareCall("10.1.2.3", 5)), "10.1.2.3:80");

  auto longest = PrepareCall("x", 0);
  EXPECT_GT(RemainingMs(*longest), 2147483647 - 60000);
  EXPECT_FALSE(TimeExpired(*longest));
  longest->start_time -= 30ull * 24 * 3600 * 1000;  // 30 days ago: past the longest limit
  EXPECT_TRUE(TimeExpired(*longest));
  EXPECT_LT(RemainingMs(*longest), 0);
  longest->start_time -= 1ull << 40;  // far beyond: clamped, never wrapped to positive
  EXPECT_EQ(RemainingMs(*longest), INT32_MIN);
}

}  // namespace
}  // namespace tarvo::testing
