#include "rpc/silent.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(SilentWaitTest, AFewRoundTripsAtLeastTheFloorAndNeverHalfTheTimeLeft) {
  const struct {
    std::uint64_t round_trip_ms;
    std::int32_t remaining_ms;
    std::uint32_t wait_ms;
  } rows[] = {
      {0, 5000, 200},                        // nothing measured: the floor
      {1, 5000, 200},                        // loopback
      {80, 5000, 320},                       // four round trips
      {900, 5000, 2500},                     // half of what is left, not 3600
      {0, 300, 150},                         // half of what is left, under the floor
      {0, 1, 0},                             // a millisecond left
      {0, 0, 0},                             // none left
      {0, -5, 0},                            // past the limit
      {UINT64_MAX, 2147483647, 1073741823},  // no overflow on the way
  };
  for (const auto& r : rows) {
    EXPECT_EQ(SilentWaitMs(r.round_trip_ms, r.remaining_ms), r.wait_ms)
        << r.round_trip_ms << " ms round trip, " << r.remaining_ms << " ms left";
  }
}

}  // namespace
}  // namespace tarvo
