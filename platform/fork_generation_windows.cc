// Windows makes no process by copying another: the generation never moves.
#include "platform/fork_generation.h"

namespace tarvo {

std::uint32_t ForkGeneration() { return 0; }

}  // namespace tarvo
