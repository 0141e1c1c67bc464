#include "platform/fork_generation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarvo {
namespace {

// What the hooks saw, in order: one letter for the step, one digit for the watcher.
std::string seen;
std::uint32_t generation_in_child_hook = 0;

void Prepare1() { seen += "p1"; }
void Prepare2() { seen += "p2"; }
void Parent1() { seen += "a1"; }
void Parent2() { seen += "a2"; }
void Child1() {
  seen += "c1";
  generation_in_child_hook = ForkGeneration();
}
void Child2() { seen += "c2"; }

// One registration serves the generation and every watcher: the kept connections'
// lock taken before the fork must be let go in both processes, in the order
// pthread_atfork would give two registrations, and a child's hook must already see
// the child's generation.
TEST(ForkHooksTest, RunsWatchersInOrderAndCountsTheChildFirst) {
  const std::uint32_t before = ForkGeneration();
  ASSERT_TRUE(WatchForks(&Prepare1, &Parent1, &Child1));
  ASSERT_TRUE(WatchForks(&Prepare2, &Parent2, nullptr));
  ASSERT_TRUE(WatchForks(nullptr, nullptr, &Child2));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool ok = seen == "p2p1c1c2" && generation_in_child_hook == before + 1 &&
                    ForkGeneration() == before + 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw otherwise";
  EXPECT_EQ(seen, "p2p1a1a2");
  EXPECT_EQ(ForkGeneration(), before);

  // Past the table's end a watcher is refused, never written beyond it.
  int watchers = 3;
  while (watchers <= kMostForkWatchers && WatchForks(nullptr, nullptr, nullptr)) ++watchers;
  EXPECT_EQ(watchers, kMostForkWatchers);
}

}  // namespace
}  // namespace tarvo
