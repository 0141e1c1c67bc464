// Connection-bound proxy authentication where the system offers none: NTLM and
// Negotiate are answered only through Windows' SSPI.
#include "proxy/proxy_auth.h"

namespace tarvo {

bool CanAuthenticate(const std::string& /*scheme*/) { return false; }

std::unique_ptr<ProxyAuthenticator> StartProxyAuth(const std::string& /*scheme*/,
                                                   const ProxyEndpoint& /*proxy*/,
                                                   std::string* error) {
  *error = "NTLM and Negotiate need Windows' SSPI";
  return nullptr;
}

}  // namespace tarvo
