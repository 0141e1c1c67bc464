// How many times this process has been created by fork() from its ancestors' copies of
// the library, as seen from the process itself. State that must never be shared between
// a parent and its child (a random generator's seed, for one) records the generation it
// was made in and starts afresh when the generation has moved on. Thread-safe.
#ifndef TARVO_PLATFORM_FORK_GENERATION_H_
#define TARVO_PLATFORM_FORK_GENERATION_H_

#include <cstdint>

namespace tarvo {

// 0 in a process that no fork() has made since the library was loaded; one more in each
// child of a fork(). Always 0 where processes are not made by copying (Windows).
std::uint32_t ForkGeneration();

}  // namespace tarvo

#endif  // TARVO_PLATFORM_FORK_GENERATION_H_
