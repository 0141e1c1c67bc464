// Connection-bound authentication with a proxy (NTLM, Negotiate): the tokens of one
// handshake on one connection. On Windows through SSPI (secur32.dll loaded at run time
// from the system folder), with the credentials of the setting or, without them, the
// logged-on user's, as WinHTTP's automatic logon does; elsewhere there is none, and a
// proxy that asks only for these schemes cannot be passed. Basic needs none of this
// (see BasicCredentials). One implementation per system (proxy_auth_windows.cc,
// proxy_auth_posix.cc). An authenticator belongs to one call's thread.
#ifndef TARVO_PROXY_PROXY_AUTH_H_
#define TARVO_PROXY_PROXY_AUTH_H_

#include <memory>
#include <string>

#include "proxy/proxy_setting.h"

namespace tarvo {

class ProxyAuthenticator {
 public:
  virtual ~ProxyAuthenticator() = default;
  // The next token to send as "Proxy-Authorization: <scheme> <token>" (base64), from
  // the proxy's challenge token (base64, as it came after the scheme in
  // "Proxy-Authenticate"; empty for the first token). False, with a short reason in
  // *error (no secret in it), when no token can be made: a challenge the system
  // refuses, credentials it rejects, a handshake already complete.
  virtual bool NextToken(const std::string& challenge, std::string* token,
                         std::string* error) = 0;
};

// Whether this system can answer `scheme` ("NTLM" or "Negotiate", letter case
// ignored) at all.
bool CanAuthenticate(const std::string& scheme);

// Starts a handshake for `scheme` with `proxy` (its host names the target "HTTP/host"),
// with its credentials when it has them ("DOMAIN\\user" or "user@domain" or "user"),
// else the logged-on user's. Null, with a short reason in *error, when the system has
// no such package or refuses the credentials.
std::unique_ptr<ProxyAuthenticator> StartProxyAuth(const std::string& scheme,
                                                   const ProxyEndpoint& proxy,
                                                   std::string* error);

}  // namespace tarvo

#endif  // TARVO_PROXY_PROXY_AUTH_H_
