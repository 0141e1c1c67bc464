// The parts of the exchange that only a call through a proxy takes: the route in the
// call record and the answers to a proxy's authentication challenges. Private to rpc/;
// runs on the call's thread.
#ifndef TARVO_RPC_PROXY_ENGINE_H_
#define TARVO_RPC_PROXY_ENGINE_H_

#include <cstddef>
#include <string>

#include "rpc/call.h"

namespace tarvo {

// Makes route `index` of the call's plan the current one: the proxy (or none), a fresh
// authentication state, Basic credentials sent from the first request when this proxy
// has asked for Basic before in this process; traces the route.
void UseRoute(RpcCall* call, std::size_t index);

// Prepares the next request's "Proxy-Authorization" after a 407 whose challenges are in
// call->proxy_auth.challenges: the next token of a handshake in progress, or a new
// handshake with the strongest scheme offered that the library can answer (Negotiate,
// then NTLM; NTLM first for credentials that name no domain, as browsers do), then
// Basic when the setting holds credentials, also after a handshake that failed here or
// whose credentials the proxy refused. The system's package runs on a helper thread
// that the call waits for until its deadline.
//   kProxyAuthAnswered: the next request carries the answer.
//   kProxyAuthFailed: no answer left (no credentials, credentials refused, a handshake
//     that does not end), with the reason in call->reasons.failure: the call then ends with
//     TARVORPC_E_PROXY_AUTH.
//   kProxyAuthTimedOut: the call's limit ran out inside the system's package, with the
//     reason in call->reasons.failure: the call ends with the code of its phase.
enum ProxyAuthOutcome { kProxyAuthAnswered, kProxyAuthFailed, kProxyAuthTimedOut };
ProxyAuthOutcome AnswerProxyChallenge(RpcCall* call);

// After an answer other than a 407: a connection-bound scheme needs no more header on
// this connection; Basic goes with every request.
void ProxyAnswerAccepted(RpcCall* call);

// Drops a connection-bound handshake (NTLM, Negotiate) begun on the call's connection,
// with the credentials it was giving: it ends with its connection.
void DropProxyHandshake(RpcCall* call);

}  // namespace tarvo

#endif  // TARVO_RPC_PROXY_ENGINE_H_
