// For tests only: puts handshakes of the test's own in place of the system's
// authentication packages, so that the engine's choice of scheme, its fallback to
// Basic and its bound on a package that blocks can be driven on any system.
#ifndef TARVO_PROXY_PROXY_AUTH_TESTING_H_
#define TARVO_PROXY_PROXY_AUTH_TESTING_H_

#include <memory>
#include <string>

#include "proxy/proxy_auth.h"

namespace tarvo {

// Starts a handshake as StartProxyAuth does; runs on a helper thread.
using ProxyAuthStarter = std::unique_ptr<ProxyAuthenticator> (*)(const std::string& scheme,
                                                                 const ProxyEndpoint& proxy,
                                                                 std::string* error);

// Handshakes started from now on come from `start`, which is taken to answer NTLM and
// Negotiate; null gives the system's packages back.
void SetProxyAuthForTesting(ProxyAuthStarter start);

}  // namespace tarvo

#endif  // TARVO_PROXY_PROXY_AUTH_TESTING_H_
