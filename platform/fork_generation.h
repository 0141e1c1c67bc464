// What the library does when the process forks: it counts the generations, and runs
// the hooks of the state that a child must not share with its parent. State that must
// never be shared between a parent and its child (a random generator's seed, for one)
// records the generation it was made in and starts afresh when the generation has moved
// on; state that must be put right in the child at once (the kept connections) watches
// the forks. One registration with the system for all of it (fork_generation_posix.cc);
// nothing where processes are not made by copying (fork_generation_windows.cc).
// Thread-safe.
#ifndef TARVO_PLATFORM_FORK_GENERATION_H_
#define TARVO_PLATFORM_FORK_GENERATION_H_

#include <cstdint>

namespace tarvo {

// 0 in a process that no fork() has made since the library was loaded; one more in each
// child of a fork(). Always 0 where processes are not made by copying (Windows).
std::uint32_t ForkGeneration();

// Has `prepare` run before the process forks, and `parent` and `child` after it in each
// process, for every fork from now on; null ones are passed over. Hooks watched later
// prepare first and are told of the fork last, as pthread_atfork orders them. At most
// kMostForkWatchers sets are kept; false (nothing watched) past them. Nothing happens,
// and true is returned, where there is no fork.
inline constexpr int kMostForkWatchers = 4;
bool WatchForks(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace tarvo

#endif  // TARVO_PLATFORM_FORK_GENERATION_H_
