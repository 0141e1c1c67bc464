#include "rpc/socket.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "rpc/socket_os.h"
#include "tests/loopback.h"

namespace tarvo {
namespace {

using Address = std::array<std::uint8_t, 4>;

TEST(SocketTest, AddressFilterPassesOverPrivateAndLoopbackAnswers) {
  struct Row {
    std::vector<Address> answer;
    Address chosen;
    std::string lines;
  };
  const Row rows[] = {
      {{{10, 0, 0, 5}, {203, 0, 113, 7}}, {203, 0, 113, 7}, "addr 10.0.0.5 not good...\n"},
      {{{192, 168, 1, 1}}, {192, 168, 1, 1}, "addr 192.168.1.1 not good...\n"},
      {{{172, 15, 0, 1}}, {172, 15, 0, 1}, ""},
      {{{172, 32, 0, 1}}, {172, 32, 0, 1}, ""},
      {{{192, 169, 0, 1}}, {192, 169, 0, 1}, ""},
      {{{172, 16, 0, 1}, {172, 31, 255, 255}, {5, 1, 2, 3}, {11, 1, 2, 3}, {8, 8, 4, 4}},
       {8, 8, 4, 4},
       "addr 172.16.0.1 not good...\naddr 172.31.255.255 not good...\n"
       "addr 5.1.2.3 not good...\naddr 11.1.2.3 not good...\n"},
      {{{127, 0, 0, 1}, {0, 1, 2, 3}}, {127, 0, 0, 1},
       "addr 127.0.0.1 not good...\naddr 0.1.2.3 not good...\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    Address chosen{};
    ::testing::internal::CaptureStdout();
    const bool ok = ChooseServerAddress(r.answer, &chosen);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(chosen, r.chosen);
    EXPECT_EQ(out, r.lines);
  }
  Address untouched{1, 2, 3, 4};
  EXPECT_FALSE(ChooseServerAddress({}, &untouched));
}

TEST(SocketTest, ResolvesNumericAddressesWithoutTheResolver) {
  testing::StartSockets();
  StreamAddress a;
  ResolveServer("0.0.0.0", 80, &a);
  EXPECT_EQ(a.address_be, 0u);
  EXPECT_EQ(a.port_be, HostToNetwork16(80));

  ResolveServer(nullptr, 80, &a);
  EXPECT_EQ(a.address_be, 0u);

  ::testing::internal::CaptureStdout();
  ResolveServer("127.0.0.9", 80, &a);
  std::fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "addr 127.0.0.9 not good...\n");
  EXPECT_EQ(a.address_be, AddressToNetwork({127, 0, 0, 9}));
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
    address_.address_be = AddressToNetwork({static_cast<std::uint8_t>(o[0]),
                                            static_cast<std::uint8_t>(o[1]),
                                            static_cast<std::uint8_t>(o[2]),
                                            static_cast<std::uint8_t>(o[3])});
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
    ASSERT_EQ(ConnectWithLimit(client_, address_, 1000, &timed_out), 0);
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
  EXPECT_LT(ConnectWithLimit(client_, address_, 1000, &timed_out), 0);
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

}  // namespace
}  // namespace tarvo
