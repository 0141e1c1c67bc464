// End-to-end: the connection options from TARVO_OPTIONS, which the library reads once
// per process; this program sets it before its first call, in its own main.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

class ReuseEnvTest : public HostTest {};

TEST_F(ReuseEnvTest, TheVariableSetsTheOptionsAndRpcSetOptionComesAfterIt) {
  Peer peer(TestIp(1));
  ASSERT_TRUE(peer.ok());
  Captured got;
  // Reuse off from the variable; its malformed items changed nothing.
  ASSERT_EQ(Rpc(peer.ip(), "a", &got), 0);
  ASSERT_EQ(Rpc(peer.ip(), "b", &got), 0);
  EXPECT_EQ(peer.Connections(), 2);
  // The host's setting wins over the variable, which is not read again.
  ASSERT_NE(lib_.set_option, nullptr);
  ASSERT_EQ(lib_.set_option("connection_reuse", "on"), 0);
  ASSERT_EQ(Rpc(peer.ip(), "c", &got), 0);
  ASSERT_EQ(Rpc(peer.ip(), "d", &got), 0);
  EXPECT_EQ(peer.Connections(), 3);
}

}  // namespace
}  // namespace tarvo::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  static char setting[] =
      "TARVO_OPTIONS=idle_seconds=99,bogus,echo_reuse=maybe,connection_reuse=off";
  putenv(setting);
  return RUN_ALL_TESTS();
}
