// Winsock starts before anything else the library makes at load and is cleaned up
// after everything else, whatever order the linker puts the objects in: the library's
// start-up object is linked here between two probes (see startup_probe_windows.h),
// each of which must find Winsock working when it is made and when it is destroyed.
#include "tests/startup_probe_windows.h"

#include <gtest/gtest.h>

namespace tarvo::testing {

extern bool winsock_at_first_probe;
extern bool winsock_at_last_probe;

namespace {

TEST(StartupOrderTest, WinsockIsStartedBeforeEveryOtherStaticObject) {
  EXPECT_TRUE(winsock_at_first_probe);
  EXPECT_TRUE(winsock_at_last_probe);
}

}  // namespace
}  // namespace tarvo::testing
