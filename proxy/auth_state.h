// What a call knows of its authentication with the proxy of its route, apart from a
// handshake begun on one connection (which the connection holds): the field the next
// request carries, the scheme it answers, the challenges of the last demand, and the
// process's memory of the proxies that asked for Basic, so that later calls send their
// credentials with the first request and save a round trip each.
#ifndef TARVO_PROXY_AUTH_STATE_H_
#define TARVO_PROXY_AUTH_STATE_H_

#include <cstdint>
#include <string>

#include "proxy/proxy_setting.h"

namespace tarvo {

struct ProxyAuthState {
  // The value of the next request's "Proxy-Authorization" field; empty: none.
  std::string authorization;
  std::string scheme;        // the scheme of the handshake, or "Basic"
  std::uint32_t rounds = 0;  // answers to challenges in this call
  std::string challenges;    // the "Proxy-Authenticate" fields of the last 407, one per line
  // A 407 on this route offered Basic: a handshake's challenge names only its own
  // scheme, and Basic remains the way out when the handshake fails.
  bool offered_basic = false;
};

// Whether `proxy` (by host and port) asked for Basic earlier in this process; and
// noting that it did. Thread-safe.
bool ProxyAskedForBasic(const ProxyEndpoint& proxy);
void NoteProxyAskedForBasic(const ProxyEndpoint& proxy);

}  // namespace tarvo

#endif  // TARVO_PROXY_AUTH_STATE_H_
