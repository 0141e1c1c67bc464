// The system's proxy configuration where there is none to read: POSIX systems have
// no system-wide proxy setting apart from the environment, which the route planner
// reads itself.
#include <cstdlib>

#include "rpc/system_proxy.h"

namespace tarvo {

void DiscoverSystemProxy(const std::string& /*server*/, std::uint64_t /*deadline_ms*/,
                         SystemProxyAnswer* out) {
  *out = SystemProxyAnswer();
}

bool EnvironmentValue(const char* name, std::string* value) {
  // secure_getenv: a set-user-ID host must not be steered to a proxy by whoever
  // started it.
  const char* text = secure_getenv(name);
  if (text == nullptr) return false;
  *value = text;
  return true;
}

}  // namespace tarvo
