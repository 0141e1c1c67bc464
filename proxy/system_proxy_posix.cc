// The system's proxy configuration where there is none to read: POSIX systems have
// no system-wide proxy setting apart from the environment, which the route planner
// reads itself.
#include "proxy/system_proxy.h"

namespace tarvo {

void DiscoverSystemProxy(const std::string& /*server*/, std::uint64_t /*deadline_ms*/,
                         SystemProxyAnswer* out) {
  *out = SystemProxyAnswer();
}

}  // namespace tarvo
