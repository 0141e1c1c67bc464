#include "rpc/engine.h"

namespace tarvo {

std::int32_t CancelCalls(std::uint32_t client_id) {
  static_cast<void>(client_id);
  return 0;
}

}  // namespace tarvo
