// Windows makes no process by copying another: the generation never moves, and there
// is no fork to watch.
#include "platform/fork_generation.h"

namespace tarvo {

std::uint32_t ForkGeneration() { return 0; }

bool WatchForks(void (*)(), void (*)(), void (*)()) { return true; }

}  // namespace tarvo
