// The lookup's helper thread and the host's signals: a host that handles signals
// expects them on its own threads, with the mask it set.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <string>
#include <vector>

#include "net/lookup_testing.h"
#include "net/socket.h"
#include "net/socket_os.h"

namespace tarvo {
namespace {

using Address = std::array<std::uint8_t, 4>;

// The signals a host commonly handles, and real-time ones; every one must be blocked
// on the thread that runs the lookup.
const int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1,  SIGUSR2,      SIGPIPE,
                        SIGALRM, SIGTERM, SIGCHLD, SIGWINCH, SIGRTMIN + 2, SIGRTMAX};

sigset_t lookup_thread_mask;

bool RecordingLookup(const char*, std::vector<Address>* out) {
  pthread_sigmask(SIG_BLOCK, nullptr, &lookup_thread_mask);
  *out = {{203, 0, 113, 9}};
  return true;
}

std::string Differences(const sigset_t& a, const sigset_t& b) {
  std::string out;
  for (int s = 1; s < NSIG; ++s) {
    if (sigismember(&a, s) != sigismember(&b, s)) out += " " + std::to_string(s);
  }
  return out;
}

TEST(LookupSignalTest, TheLookupThreadBlocksEverySignalAndTheHostKeepsItsMask) {
  SetLookupForTesting(&RecordingLookup);
  sigset_t saved;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &saved), 0);
  sigset_t only_usr2;
  sigemptyset(&only_usr2);
  sigaddset(&only_usr2, SIGUSR2);
  sigset_t none;
  sigemptyset(&none);
  for (const sigset_t* host_mask : {&only_usr2, &none}) {
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, host_mask, nullptr), 0);
    sigemptyset(&lookup_thread_mask);
    StreamAddress a;
    ResolveServer("signals.tarvo-test", 80, &a, MonotonicMs() + 5000);
    EXPECT_EQ(AddressToNetwork(a.ip.ipv4()), AddressToNetwork({203, 0, 113, 9}))
        << "the lookup did not answer";
    for (const int s : kSignals) {
      EXPECT_EQ(sigismember(&lookup_thread_mask, s), 1) << "signal " << s << " reaches the lookup";
    }
    sigset_t after;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_EQ(Differences(after, *host_mask), "") << "the host thread's mask changed";
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  SetLookupForTesting(nullptr);
}

}  // namespace
}  // namespace tarvo
