// The one result code that needs the operating system to refuse a socket: a host that
// has used up its descriptors. The call runs in a child process whose descriptor limit
// is what it already has open, so the test process itself keeps working.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/library.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

TEST(NoSocketTest, CallEndsWithCode2WhenNoSocketCanBeMade) {
  Peer peer(TestIp(76));
  ASSERT_TRUE(peer.ok());
  const Library& library = TheLibrary();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::uint8_t buffer[64];
    std::uint32_t size = sizeof buffer;
    // A first call lets the C library read its resolver settings while it still can,
    // as a long-running host's earlier calls have.
    if (library.download_addr(1, TestIp(76), 1, 5, 2000, buffer, &size) != 0) _exit(99);
    size = sizeof buffer;
    // A kept connection would serve the next call without a new socket.
    if (library.set_option == nullptr || library.set_option("connection_reuse", "off") != 0) {
      _exit(98);
    }
    // The lowest free descriptor is the count in use (near enough): no new one fits.
    const int lowest_free = dup(0);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (lowest_free < 0 || close(lowest_free) != 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      _exit(100);
    }
    const std::int32_t rc =
        library.download_addr(1, TestIp(76), 1, 5, 2000, buffer, &size);
    _exit(rc == 2 && size == sizeof buffer ? 0 : 100 + rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(peer.Requests().size(), 2u);  // the first call's hello and request only
}

}  // namespace
}  // namespace tarvo::testing
