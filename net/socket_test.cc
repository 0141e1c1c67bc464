#include "net/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/lookup_testing.h"
#include "net/socket_os.h"
#include "tests/loopback.h"

namespace tarvo {
namespace {

using Address = std::array<std::uint8_t, 4>;

IpAddress Ip(const char* text) {
  IpAddress a;
  EXPECT_EQ(ParseServerText(text, &a), ServerTextKind::kAddress) << text;
  return a;
}

// Each row: the answers (IPv4 ones first, as the lookup gives them), the addresses
// chosen in the order to try them, and the lines written.
TEST(SocketTest, AddressFilterPassesOverPrivateAndLoopbackAnswers) {
  struct Row {
    std::vector<const char*> answers;
    std::vector<const char*> chosen;
    std::string lines;
  };
  const Row rows[] = {
      {{"10.0.0.5", "203.0.113.7"}, {"203.0.113.7"}, "addr 10.0.0.5 not good...\n"},
      {{"192.168.1.1"}, {"192.168.1.1"}, "addr 192.168.1.1 not good...\n"},
      {{"172.15.0.1"}, {"172.15.0.1"}, ""},
      {{"172.32.0.1"}, {"172.32.0.1"}, ""},
      {{"192.169.0.1"}, {"192.169.0.1"}, ""},
      {{"172.16.0.1", "172.31.255.255", "5.1.2.3", "11.1.2.3", "8.8.4.4"},
       {"8.8.4.4"},
       "addr 172.16.0.1 not good...\naddr 172.31.255.255 not good...\n"
       "addr 5.1.2.3 not good...\naddr 11.1.2.3 not good...\n"},
      {{"127.0.0.1", "0.1.2.3"},
       {"127.0.0.1"},
       "addr 127.0.0.1 not good...\naddr 0.1.2.3 not good...\n"},
      // IPv6 alone: the same walk.
      {{"fe80::1", "2001:db8::7", "2001:db8::8"}, {"2001:db8::7"}, "addr [fe80::1] not good...\n"},
      {{"::1"}, {"::1"}, "addr [::1] not good...\n"},
      // Both families: one of each, IPv6 first.
      {{"198.51.100.4", "198.51.100.5", "2001:db8::7"}, {"2001:db8::7", "198.51.100.4"}, ""},
      {{"10.1.1.1", "198.51.100.4", "fd00::1", "2001:db8::7"},
       {"2001:db8::7", "198.51.100.4"},
       "addr 10.1.1.1 not good...\naddr [fd00::1] not good...\n"},
      // Only filtered IPv6 answers beside a good IPv4 one: IPv4 alone.
      {{"198.51.100.4", "fe80::1", "fd00::1", "64:ff9b::10.0.0.1"},
       {"198.51.100.4"},
       "addr [fe80::1] not good...\naddr [fd00::1] not good...\n"
       "addr [64:ff9b::10.0.0.1] not good...\n"},
      // Every answer filtered: the first IPv4 one, as without IPv6.
      {{"10.1.1.1", "fd00::1"},
       {"10.1.1.1"},
       "addr 10.1.1.1 not good...\naddr [fd00::1] not good...\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    std::vector<IpAddress> answers;
    for (const char* a : r.answers) answers.push_back(Ip(a));
    std::vector<IpAddress> expected;
    for (const char* a : r.chosen) expected.push_back(Ip(a));
    ::testing::internal::CaptureStdout();
    const std::vector<IpAddress> chosen = ChooseServerAddresses(answers);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(chosen, expected);
    EXPECT_EQ(out, r.lines);
  }
  EXPECT_TRUE(ChooseServerAddresses({}).empty());
}

// A resolver of the test's own: it records each name it is asked and answers from a
// script, so that no lookup reaches the machine's name service.
struct ScriptedResolver {
  std::mutex mutex;
  std::condition_variable released_cv;
  std::vector<std::string> asked;
  std::vector<Address> answer{{203, 0, 113, 9}};
  bool fail = false;
  bool block = false;  // holds each lookup until released (or 10 s have passed)
  std::vector<std::array<std::uint8_t, 16>> answer6;  // none: the IPv6 lookup fails
  bool block6 = false;                                // as `block`, for the IPv6 lookups

  static ScriptedResolver& Get() {
    static ScriptedResolver resolver;
    return resolver;
  }
  static bool Lookup(const char* name, std::vector<Address>* out) {
    ScriptedResolver& r = Get();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.asked.emplace_back(name);
    r.released_cv.wait_for(lock, std::chrono::seconds(10), [&r] { return !r.block; });
    if (r.fail) return false;
    *out = r.answer;
    return true;
  }
  static bool Lookup6(const char* name, std::vector<std::array<std::uint8_t, 16>>* out) {
    ScriptedResolver& r = Get();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.asked.emplace_back(std::string("AAAA ") + name);
    r.released_cv.wait_for(lock, std::chrono::seconds(10), [&r] { return !r.block6; });
    if (r.answer6.empty()) return false;
    *out = r.answer6;
    return true;
  }
  std::size_t AskedCount() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t count = 0;
    for (const std::string& name : asked) count += name.compare(0, 5, "AAAA ") != 0;
    return count;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      block = false;
      block6 = false;
    }
    released_cv.notify_all();
  }
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartSockets();
    ScriptedResolver& r = ScriptedResolver::Get();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.asked.clear();
    r.answer = {{203, 0, 113, 9}};
    r.fail = false;
    r.block = false;
    r.answer6.clear();
    r.block6 = false;
    SetLookupForTesting(&ScriptedResolver::Lookup, &ScriptedResolver::Lookup6);
  }
  void TearDown() override {
    ScriptedResolver::Get().Release();
    SetLookupForTesting(nullptr);
  }
  ScriptedResolver& resolver() { return ScriptedResolver::Get(); }
};

// Both ways a lookup runs: on the caller's thread (no limit), and on a helper thread
// that the caller waits for until its deadline.
const std::uint64_t kNoDeadline = UINT64_MAX;
std::uint64_t DeadlineIn(std::uint64_t ms) { return MonotonicMs() + ms; }

TEST_F(LookupTest, OnlyTheStrictDottedFormIsAnAddressWithoutTheResolver) {
  struct Row {
    const char* text;
    bool asks_resolver;
    Address address;  // what ResolveServer gives
  };
  const Address scripted{203, 0, 113, 9};
  const Row rows[] = {
      {"1.2.3.4", false, {1, 2, 3, 4}},  // its own answer
      {"255.255.255.255", false, {255, 255, 255, 255}},  // likewise
      {"0.0.0.0", false, {0, 0, 0, 0}},  // no address, and no lookup either
      {"1.2.3.4x", true, scripted},      // a name, not the address 1.2.3.4
      {"010.1.2.3", true, scripted},     // never read as 10.1.2.3 (nor as octal 8.1.2.3)
      {"1.2.3.0004", true, scripted},    // leading zeros
      {"0x7f.0.0.1", true, scripted},    // no hexadecimal parts
      {"256.1.2.3", true, scripted},     // a part above 255
      {"1.2.3", true, scripted},         // three parts
      {"1.2.3.4.", true, scripted},      // a trailing dot
      {"+1.2.3.4", true, scripted},      // a sign
      {"1..2.3", true, scripted},        // an empty part
  };
  for (const bool with_deadline : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.text) + (with_deadline ? " (with a deadline)" : ""));
      const std::size_t before = resolver().AskedCount();
      StreamAddress a;
      ResolveServer(r.text, 80, &a, with_deadline ? DeadlineIn(5000) : kNoDeadline);
      EXPECT_EQ(resolver().AskedCount() - before, r.asks_resolver ? 1u : 0u);
      EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), AddressToNetwork(r.address));
      EXPECT_EQ(a.port_be, HostToNetwork16(80));
    }
  }

  StreamAddress a;
  ResolveServer(nullptr, 80, &a);
  EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), 0u);

  ::testing::internal::CaptureStdout();
  ResolveServer("127.0.0.9", 80, &a);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "addr 127.0.0.9 not good...\n");
  EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), AddressToNetwork({127, 0, 0, 9}));
}

// Nothing is remembered between calls: a failed answer or one that has since changed
// must not stick for the life of the process.
TEST_F(LookupTest, EachCallForANameAsksTheResolverAgain) {
  for (const bool with_deadline : {false, true}) {
    SCOPED_TRACE(with_deadline ? "with a deadline" : "on the caller's thread");
    const std::uint64_t deadline = with_deadline ? DeadlineIn(5000) : kNoDeadline;
    const std::size_t before = resolver().AskedCount();
    StreamAddress a;
    resolver().fail = true;
    ResolveServer("changing.tarvo-test", 80, &a, deadline);
    EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), 0u);
    resolver().fail = false;
    ResolveServer("changing.tarvo-test", 80, &a, deadline);
    EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), AddressToNetwork({203, 0, 113, 9}));
    resolver().answer = {{198, 51, 100, 4}};
    ResolveServer("changing.tarvo-test", 80, &a, deadline);
    EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), AddressToNetwork({198, 51, 100, 4}));
    EXPECT_EQ(resolver().AskedCount() - before, 3u);
    resolver().answer = {{203, 0, 113, 9}};
  }
}

// A resolver that never answers holds no call past its deadline, and the calls that ask
// for the same name meanwhile wait for the one lookup rather than start more.
TEST_F(LookupTest, ALookupThatDoesNotAnswerEndsEachCallAtItsDeadline) {
  resolver().block = true;
  constexpr std::uint64_t kDeadlineMs = 150;
  constexpr std::uint64_t kMarginMs = 2000;  // far below the resolver's 10 s hold
  std::vector<std::thread> callers;
  std::vector<std::uint64_t> waited(3, 0);
  std::vector<std::uint32_t> address(3, 1);
  for (std::size_t i = 0; i < waited.size(); ++i) {
    callers.emplace_back([&, i] {
      const std::uint64_t start = MonotonicMs();
      StreamAddress a;
      ResolveServer("silent.tarvo-test", 80, &a, start + kDeadlineMs);
      waited[i] = MonotonicMs() - start;
      address[i] = AddressToNetwork(a.ip.ipv4());
    });
  }
  for (auto& t : callers) t.join();
  for (std::size_t i = 0; i < waited.size(); ++i) {
    EXPECT_EQ(address[i], 0u) << i;
    EXPECT_GE(waited[i], kDeadlineMs - 1) << i;
    EXPECT_LE(waited[i], kDeadlineMs + kMarginMs) << "call " << i << " waited for the resolver";
  }
  EXPECT_EQ(resolver().AskedCount(), 1u) << "each call started a lookup of its own";

  // Once the resolver answers, the name resolves again.
  resolver().Release();
  StreamAddress a;
  for (int i = 0; i < 100 && AddressToNetwork(a.ip.ipv4()) == 0; ++i) {
    ResolveServer("silent.tarvo-test", 80, &a, DeadlineIn(100));
  }
  EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), AddressToNetwork({203, 0, 113, 9}));
}

std::array<std::uint8_t, 16> V6(const char* text) {
  IpAddress a;
  EXPECT_EQ(ParseServerText(text, &a), ServerTextKind::kAddress) << text;
  return a.bytes;
}

std::vector<std::string> CandidateTexts(const ResolveReport& report) {
  std::vector<std::string> out;
  for (const StreamAddress& a : report.candidates) out.push_back(EndpointText(a));
  return out;
}

// A name is looked up for both families, on the caller's thread and on the helpers;
// the addresses to connect to are one of each family, IPv6 first.
TEST_F(LookupTest, ANameIsLookedUpForBothFamilies) {
  struct Row {
    bool v4_fails;
    std::vector<const char*> v6;
    std::vector<std::string> candidates;
  };
  const Row rows[] = {
      {false, {"2001:db8::9", "2001:db8::a"}, {"[2001:db8::9]:80", "203.0.113.9:80"}},
      {false, {"fe80::1"}, {"203.0.113.9:80"}},       // filtered IPv6 beside a good IPv4
      {true, {"2001:db8::9"}, {"[2001:db8::9]:80"}},  // IPv6 only
      {false, {}, {"203.0.113.9:80"}},                // IPv4 only
      {true, {}, {}},                                 // neither
  };
  for (const bool with_deadline : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(::testing::PrintToString(r.candidates) + (with_deadline ? " (deadline)" : ""));
      {
        std::lock_guard<std::mutex> lock(resolver().mutex);
        resolver().fail = r.v4_fails;
        resolver().answer6.clear();
        for (const char* a : r.v6) resolver().answer6.push_back(V6(a));
      }
      StreamAddress a;
      ResolveReport report;
      ::testing::internal::CaptureStdout();
      ResolveServer("both.tarvo-test", 80, &a, with_deadline ? DeadlineIn(5000) : kNoDeadline,
                    &report);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(CandidateTexts(report), r.candidates);
      EXPECT_EQ(report.found, !r.v4_fails || !r.v6.empty());
      if (!r.candidates.empty()) {
        EXPECT_EQ(EndpointText(a), r.candidates.front());
      } else {
        EXPECT_TRUE(a.ip.IsUnspecified());
      }
    }
  }
}

// A name server that drops the queries for one family must not fail the call: once
// the other family has answered, the silent one is waited for only briefly, and the
// lookup of the name stays shared while it runs.
TEST_F(LookupTest, ASilentFamilyDoesNotHoldTheAnswerOfTheOther) {
  constexpr std::uint64_t kDeadlineMs = 8000;  // the resolver holds each lookup 10 s
  for (const bool silent_v6 : {true, false}) {
    SCOPED_TRACE(silent_v6 ? "IPv6 silent" : "IPv4 silent");
    {
      std::lock_guard<std::mutex> lock(resolver().mutex);
      resolver().answer6 = {V6("2001:db8::9")};
      resolver().block6 = silent_v6;
      resolver().block = !silent_v6;
      resolver().asked.clear();
    }
    const std::string name = silent_v6 ? "no-aaaa.tarvo-test" : "no-a.tarvo-test";
    for (int call = 0; call < 2; ++call) {
      const std::uint64_t start = MonotonicMs();
      StreamAddress a;
      ResolveServer(name.c_str(), 80, &a, start + kDeadlineMs);
      EXPECT_LT(MonotonicMs() - start, kDeadlineMs / 2)
          << "the lookup waited for the silent family";
      EXPECT_EQ(IpText(a.ip), silent_v6 ? "203.0.113.9" : "[2001:db8::9]");
    }
    EXPECT_EQ(resolver().AskedCount(), 1u) << "the second call did not share the running lookup";
    resolver().Release();
  }
}

// The race of connects: over loopback, ::1 and this process's IPv4 address on one
// port, each listening or refusing.
TEST(ConnectFirstTest, TheFirstAddressToConnectWinsAndTheRestAreClosed) {
  testing::StartSockets();
  struct Row {
    bool v6_listens;
    bool v4_listens;
    int winner;  // -1: none
  };
  const Row rows[] = {
      {true, true, 0},   // IPv6 first
      {false, true, 1},  // a refused IPv6 connect starts IPv4 at once
      {true, false, 0},
      {false, false, -1},  // both refused: no wait for the connect wait to end
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "v6 " << r.v6_listens << " v4 " << r.v4_listens);
    SocketHandle l6 = testing::Listen("::1", 0);
    if (l6 == kInvalidSocket) GTEST_SKIP() << "no IPv6 loopback here";
    const std::uint16_t port = testing::LocalPort(l6);
    SocketHandle l4 = testing::Listen(testing::TestIp(32), port);
    ASSERT_NE(l4, kInvalidSocket);
    if (!r.v6_listens) CloseSocket(&l6);
    if (!r.v4_listens) CloseSocket(&l4);
    std::vector<StreamAddress> addresses(2);
    for (StreamAddress& a : addresses) a.port_be = HostToNetwork16(port);
    addresses[0].ip = IpAddress::FromIpv6(V6("::1"));
    ASSERT_EQ(ParseServerText(testing::TestIp(32), &addresses[1].ip), ServerTextKind::kAddress);
    const int open_before = testing::OpenDescriptorCount();
    std::size_t winner = 99;
    std::vector<ConnectAttempt> attempts;
    SocketHandle s = ConnectFirst(addresses, 10000, MonotonicMs() + 10000, &winner, &attempts);
    // A refused IPv6 connect starts the IPv4 attempt in the same step that saw the
    // refusal, not after the stagger: its start is no later than the first's end (both
    // read from one clock reading, so this holds however slow the machine is).
    if (!r.v6_listens) {
      ASSERT_EQ(attempts.size(), 2u);
      EXPECT_LE(attempts[1].started_ms, attempts[0].started_ms + attempts[0].ms)
          << "the IPv4 attempt waited after the IPv6 refusal";
    }
    if (r.winner < 0) {
      EXPECT_EQ(s, kInvalidSocket);
      ASSERT_EQ(attempts.size(), 2u);
      for (const ConnectAttempt& a : attempts) {
        EXPECT_EQ(a.outcome, ConnectAttempt::Outcome::kFailed);
        EXPECT_STREQ(DescribeSocketError(a.os_error).text, "connection refused");
      }
    } else {
      ASSERT_NE(s, kInvalidSocket);
      EXPECT_EQ(winner, static_cast<std::size_t>(r.winner));
      ASSERT_GT(attempts.size(), winner);
      EXPECT_EQ(attempts[winner].outcome, ConnectAttempt::Outcome::kConnected);
      EXPECT_EQ(attempts[winner].address, addresses[winner]);
      if (winner == 1) {
        EXPECT_EQ(attempts[0].outcome, ConnectAttempt::Outcome::kFailed);
      }
      // The winner carries data.
      SocketHandle served = testing::Accept(winner == 0 ? l6 : l4, 5000);
      ASSERT_NE(served, kInvalidSocket);
      const std::uint8_t ping[] = {'p'};
      EXPECT_TRUE(SendAll(s, ping, 1, MonotonicMs() + 5000));
      EXPECT_TRUE(WaitReadable(served, 5000));
      CloseSocket(&served);
    }
    CloseSocket(&s);
    if (open_before >= 0) {
      EXPECT_EQ(testing::OpenDescriptorCount(), open_before) << "a socket left open";
    }
    CloseSocket(&l6);
    CloseSocket(&l4);
  }
}

class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::StartSockets();
    listener_ = testing::Listen(testing::TestIp(30), kPort);
    ASSERT_NE(listener_, kInvalidSocket);
    address_.port_be = HostToNetwork16(kPort);
    unsigned o[4] = {};
    ASSERT_EQ(std::sscanf(testing::TestIp(30), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]), 4);
    address_.ip =
        IpAddress::FromIpv4({static_cast<std::uint8_t>(o[0]), static_cast<std::uint8_t>(o[1]),
                             static_cast<std::uint8_t>(o[2]), static_cast<std::uint8_t>(o[3])});
  }
  void TearDown() override {
    CloseSocket(&client_);
    CloseSocket(&server_);
    CloseSocket(&listener_);
  }
  void Connect() {
    client_ = CreateStreamSocket();
    ASSERT_NE(client_, kInvalidSocket);
    bool timed_out = true;
    ASSERT_EQ(ConnectWithLimit(client_, address_, 1000, UINT64_MAX, &timed_out), 0);
    EXPECT_FALSE(timed_out);
    server_ = testing::Accept(listener_, 5000);
    ASSERT_NE(server_, kInvalidSocket);
  }

  static constexpr std::uint16_t kPort = 8030;
  SocketHandle listener_ = kInvalidSocket;
  SocketHandle client_ = kInvalidSocket;
  SocketHandle server_ = kInvalidSocket;
  StreamAddress address_;
};

TEST_F(SocketPairTest, ConnectsSendsAndReceives) {
  Connect();
  const std::uint8_t msg[] = {'p', 'i', 'n', 'g'};
  ASSERT_TRUE(SendAll(client_, msg, sizeof msg, MonotonicMs() + 5000));
  ASSERT_TRUE(WaitReadable(server_, 5000));
  std::uint8_t buf[16];
  EXPECT_EQ(ReceiveSome(server_, buf, sizeof buf), 4);
  EXPECT_TRUE(SendAll(client_, msg, 0, 0));  // nothing to send: no wait, no failure

  EXPECT_FALSE(WaitReadable(client_, 10));  // nothing sent back
  CloseSocket(&server_);
  ASSERT_TRUE(WaitReadable(client_, 5000));  // the end of the stream is readable
  EXPECT_EQ(ReceiveSome(client_, buf, sizeof buf), 0);
}

// A receive never blocks: with nothing in the stream, or with only a TCP urgent byte
// (which is not part of it, though Linux may report the socket readable for it), it
// says there is nothing yet, and the caller waits again within its limit.
TEST_F(SocketPairTest, ReceiveSaysNothingReadyInsteadOfBlocking) {
  Connect();
  std::uint8_t buf[16];
  EXPECT_EQ(ReceiveSome(client_, buf, sizeof buf), kReceiveNothingReady);
  ASSERT_TRUE(testing::SendUrgentBytes(server_, "!", 1));
  for (int i = 0; i < 5; ++i) {
    WaitReadable(client_, 20);
    EXPECT_EQ(ReceiveSome(client_, buf, sizeof buf), kReceiveNothingReady) << i;
  }
  const std::uint8_t msg[] = {'d', 'a', 't', 'a'};
  ASSERT_TRUE(SendAll(server_, msg, sizeof msg, MonotonicMs() + 5000));
  ASSERT_TRUE(WaitReadable(client_, 5000));
  EXPECT_EQ(ReceiveSome(client_, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "data");
}

TEST_F(SocketPairTest, RefusedConnectionFailsWithoutTimingOut) {
  CloseSocket(&listener_);
  client_ = CreateStreamSocket();
  bool timed_out = true;
  EXPECT_LT(ConnectWithLimit(client_, address_, 1000, UINT64_MAX, &timed_out), 0);
  EXPECT_FALSE(timed_out);
}

// A peer that stops reading must not hold the sender past its deadline.
TEST_F(SocketPairTest, SendToAPeerThatDoesNotReadEndsAtTheDeadline) {
  Connect();
  testing::SetSmallReceiveBuffer(server_);
  const std::vector<std::uint8_t> big(64u << 20, 0x55);
  EXPECT_FALSE(SendAll(client_, big.data(), big.size(), MonotonicMs() + 200));
}

TEST_F(SocketPairTest, SendToAResetConnectionFailsInsteadOfKillingTheProcess) {
  Connect();
  testing::Reset(&server_);
  const std::vector<std::uint8_t> data(1u << 20, 1);
  bool ok = true;
  for (int i = 0; i < 8 && ok; ++i) ok = SendAll(client_, data.data(), data.size(), MonotonicMs() + 5000);
  EXPECT_FALSE(ok);
}

// Where the system reads them back, the probes' timings are the ones asked for.
TEST_F(SocketPairTest, KeepAliveTurnsProbesOnWithTheirTimings) {
  Connect();
  EXPECT_EQ(testing::ReadKeepAlive(client_).on, 0);
  ASSERT_TRUE(SetKeepAlive(client_, 5, 1, 3));
  const testing::KeepAliveSeen seen = testing::ReadKeepAlive(client_);
  EXPECT_EQ(seen.on, 1);
  // -1: not given back (Windows).
  for (const auto& [value, asked] :
       {std::pair<int, int>{seen.idle_s, 5}, {seen.interval_s, 1}, {seen.probes, 3}}) {
    EXPECT_TRUE(value == -1 || value == asked) << value << " for " << asked;
  }
}

TEST_F(SocketPairTest, WaitAnyReadableNamesTheSocketThatHasData) {
  Connect();
  SocketHandle quiet = CreateStreamSocket();
  ASSERT_NE(quiet, kInvalidSocket);
  bool timed_out = true;
  ASSERT_EQ(ConnectWithLimit(quiet, address_, 1000, UINT64_MAX, &timed_out), 0);
  SocketHandle quiet_served = testing::Accept(listener_, 5000);
  ASSERT_NE(quiet_served, kInvalidSocket);
  const SocketHandle both[] = {quiet, client_};
  EXPECT_EQ(WaitAnyReadable(both, 2, 20), -1);  // nothing to read on either
  const std::uint8_t msg[] = {'x'};
  ASSERT_TRUE(SendAll(server_, msg, 1, MonotonicMs() + 5000));
  EXPECT_EQ(WaitAnyReadable(both, 2, 5000), 1);
  // An invalid entry is passed over; the end of a stream is readable too.
  const SocketHandle with_gap[] = {kInvalidSocket, quiet};
  CloseSocket(&quiet_served);
  EXPECT_EQ(WaitAnyReadable(with_gap, 2, 5000), 1);
  CloseSocket(&quiet);
}

// A connect made beside a socket that is watched ends as soon as either the connect
// ends or the watched socket has something to read.
TEST_F(SocketPairTest, ConnectBesideEndsWhenTheWatchedSocketSpeaksFirst) {
  Connect();
  SocketHandle beside = CreateStreamSocket();
  ASSERT_NE(beside, kInvalidSocket);
  EXPECT_EQ(ConnectBeside(beside, address_, 1000, UINT64_MAX, client_),
            ConnectBesideOutcome::kConnected);
  SocketHandle served = testing::Accept(listener_, 5000);
  CloseSocket(&served);
  CloseSocket(&beside);

  // The watched socket has data already: the wait ends for it, the connect left under
  // way.
  const std::uint8_t msg[] = {'x'};
  ASSERT_TRUE(SendAll(server_, msg, 1, MonotonicMs() + 5000));
  ASSERT_TRUE(WaitReadable(client_, 5000));
  beside = CreateStreamSocket();
  EXPECT_EQ(ConnectBeside(beside, address_, 1000, UINT64_MAX, client_),
            ConnectBesideOutcome::kWatchedReady);
  CloseSocket(&beside);
  served = testing::Accept(listener_, 1000);
  CloseSocket(&served);

  CloseSocket(&listener_);
  std::uint8_t buf[4];
  EXPECT_EQ(ReceiveSome(client_, buf, sizeof buf), 1);  // nothing to read any more
  beside = CreateStreamSocket();
  EXPECT_EQ(ConnectBeside(beside, address_, 1000, UINT64_MAX, client_),
            ConnectBesideOutcome::kFailed);  // refused
  CloseSocket(&beside);
}

}  // namespace
}  // namespace tarvo
