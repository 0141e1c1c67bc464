#include "rpc/pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/socket.h"
#include "net/socket_os.h"
#include "rpc/connect.h"
#include "rpc/options.h"
#include "tests/loopback.h"

namespace tarvo {
namespace {

// Connections to one listener, released into the pool as calls that ended clean, and
// taken back by later calls: how many the pool kept, per peer and in the process.
class PoolLimitsTest : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kPort = 8040;

  void SetUp() override {
    testing::StartSockets();
    listener_ = testing::Listen(testing::TestIp(40), kPort);
    ASSERT_NE(listener_, kInvalidSocket);
    unsigned o[4] = {};
    ASSERT_EQ(std::sscanf(testing::TestIp(40), "%u.%u.%u.%u", &o[0], &o[1], &o[2], &o[3]), 4);
    address_.ip =
        IpAddress::FromIpv4({static_cast<std::uint8_t>(o[0]), static_cast<std::uint8_t>(o[1]),
                             static_cast<std::uint8_t>(o[2]), static_cast<std::uint8_t>(o[3])});
    address_.port_be = HostToNetwork16(kPort);
    std::string why;
    ASSERT_EQ(SetConnectionOption("connection_reuse", "on", &why), 0) << why;
    ASSERT_EQ(SetConnectionOption("idle_seconds", "60", &why), 0) << why;
  }
  void TearDown() override {
    CloseIdleConnections();
    for (SocketHandle& s : accepted_) CloseSocket(&s);
    CloseSocket(&listener_);
  }

  std::unique_ptr<RpcCall> CallTo(const std::string& server) {
    std::unique_ptr<RpcCall> call = PrepareCall(server.c_str(), 0);
    call->conn.peer = address_;
    BeginConnectionReuse(call.get());
    return call;
  }

  // A call to `server` that connected and ended clean.
  void ReleaseClean(const std::string& server) {
    std::unique_ptr<RpcCall> call = CallTo(server);
    call->conn.socket = CreateStreamSocket();
    ASSERT_NE(call->conn.socket, kInvalidSocket);
    bool timed_out = true;
    ASSERT_EQ(ConnectWithLimit(call->conn.socket, address_, 5000, UINT64_MAX, &timed_out), 0);
    SocketHandle peer = testing::Accept(listener_, 10000);
    ASSERT_NE(peer, kInvalidSocket);
    accepted_.push_back(peer);  // held open: a kept connection must stay live
    ReleaseConnection(call.get(), true);
  }

  // How many kept connections calls to `server` can take, one after another.
  int TakeAll(const std::string& server) {
    int taken = 0;
    std::vector<std::unique_ptr<RpcCall>> holding;  // a taken one is not taken twice
    for (;;) {
      std::unique_ptr<RpcCall> call = CallTo(server);
      if (!TakeIdleConnection(call.get())) break;
      ++taken;
      holding.push_back(std::move(call));
    }
    for (auto& call : holding) CloseSocket(&call->conn.socket);
    return taken;
  }

  SocketHandle listener_ = kInvalidSocket;
  StreamAddress address_;
  std::vector<SocketHandle> accepted_;
};

TEST_F(PoolLimitsTest, KeepsAtMostFourPerPeer) {
  const struct {
    std::size_t released;
    int kept;
  } rows[] = {{3, 3}, {4, 4}, {5, 4}, {7, 4}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.released) + " released");
    for (std::size_t i = 0; i < row.released; ++i) ReleaseClean("peer.test");
    EXPECT_EQ(TakeAll("peer.test"), row.kept);
    EXPECT_EQ(TakeAll("other.test"), 0) << "another server text is another peer";
  }
}

// Sixteen in the process, whatever the peers; the oldest go first.
TEST_F(PoolLimitsTest, KeepsAtMostSixteenInTheProcess) {
  for (std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    const std::size_t peers = 16 + extra;
    SCOPED_TRACE(std::to_string(peers) + " released");
    for (std::size_t i = 0; i < peers; ++i) ReleaseClean("peer" + std::to_string(i) + ".test");
    int kept = 0;
    for (std::size_t i = 0; i < peers; ++i) {
      const int taken = TakeAll("peer" + std::to_string(i) + ".test");
      EXPECT_EQ(taken, i < extra ? 0 : 1) << "peer " << i;
      kept += taken;
    }
    EXPECT_EQ(kept, 16);
  }
}

TEST_F(PoolLimitsTest, NothingIsKeptAfterAFailedCallOrWithReuseOff) {
  {
    std::unique_ptr<RpcCall> call = CallTo("peer.test");
    call->conn.socket = CreateStreamSocket();
    bool timed_out = true;
    ASSERT_EQ(ConnectWithLimit(call->conn.socket, address_, 5000, UINT64_MAX, &timed_out), 0);
    accepted_.push_back(testing::Accept(listener_, 10000));
    ReleaseConnection(call.get(), false);
    EXPECT_EQ(call->conn.socket, kInvalidSocket);
  }
  EXPECT_EQ(TakeAll("peer.test"), 0);
  ReleaseClean("peer.test");
  std::string why;
  ASSERT_EQ(SetConnectionOption("connection_reuse", "off", &why), 0) << why;
  ASSERT_EQ(SetConnectionOption("connection_reuse", "on", &why), 0) << why;
  EXPECT_EQ(TakeAll("peer.test"), 0) << "turning reuse off closes the kept ones";
}

}  // namespace
}  // namespace tarvo
