// For tests only: puts an answer of the test's own in place of the system's proxy
// configuration, so that the engine's handling of a list of proxies (one that cannot be
// reached, then the next) can be driven on any system.
#ifndef TARVO_PROXY_SYSTEM_PROXY_TESTING_H_
#define TARVO_PROXY_SYSTEM_PROXY_TESTING_H_

#include <cstdint>
#include <string>

#include "proxy/system_proxy.h"

namespace tarvo {

// Fills `out` as DiscoverSystemProxy would for `server`.
using SystemProxyFunction = void (*)(const std::string& server, std::uint64_t deadline_ms,
                                     SystemProxyAnswer* out);

// Calls planned from now on ask `discover`; null restores the system's configuration.
void SetSystemProxyForTesting(SystemProxyFunction discover);

}  // namespace tarvo

#endif  // TARVO_PROXY_SYSTEM_PROXY_TESTING_H_
