// The first calls of a process: the first request is the hello with sequence 1000,
// and the first nonzero client identifier is kept for every later request. A binary
// of its own, since both depend on being first in the process.
#include <gtest/gtest.h>

#include "tests/library.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

TEST(FirstCallTest, SequenceStartsAt1000AndFirstNonzeroClientIdStays) {
  Peer peer(TestIp(80));
  ASSERT_TRUE(peer.ok());
  const Library& lib = TheLibrary();
  const std::uint32_t client_ids[] = {0, 7, 9};
  for (const std::uint32_t id : client_ids) {
    ASSERT_EQ(lib.create_rpc(id, TestIp(80), 3, 3, "x", 1, nullptr, 10000, nullptr), 0);
  }
  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].header.command(), 0u);
  EXPECT_EQ(seen[0].header.sequence(), 1000u);
  EXPECT_EQ(seen[1].header.sequence(), 1001u);
  const std::uint32_t expected[] = {0, 0, 7, 7, 7, 7};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].header.client_id(), expected[i]) << i;
  }
}

}  // namespace
}  // namespace tarvo::testing
