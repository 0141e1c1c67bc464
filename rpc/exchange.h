// The exchange over a call's connection: the call's packets travel as the bodies of
// HTTP/1.1 POST requests, and the replies come back as the bodies of the HTTP
// responses. Three steps and the resend pause, each step returning a small outcome that
// only the state machine (RunCall) interprets. They run on the call's thread.
#ifndef TARVO_RPC_EXCHANGE_H_
#define TARVO_RPC_EXCHANGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/call.h"

namespace tarvo {

// Bytes asked of each receive.
inline constexpr std::size_t kReceiveChunkBytes = 10240;

enum StreamHelloOutcome {
  kHelloSent = 0,
  kHelloSendFailed = 2,
  kHelloTimeExpired = 3,
};
// Sends a hello request and appends it to the pending list, replacing an unanswered
// older hello (nothing waits for those, and a service that never answers them must
// not grow the list) unless `replace_older_hello` is false: a hello sent on a second
// connection while the first one's may still be answered.
int StreamHello(RpcCall* call, bool replace_older_hello = true);

enum StreamReceiveOutcome {
  kReceiveHandled = 0,
  kReceiveClosed = 1,
  kReceiveTimedOut = 2,
  kReceiveBadHttp = 3,
  kReceiveStatus100 = 4,
  kReceiveTooLarge = 5,
  kReceiveProxyAuth = 6,    // the proxy asks for authentication (407)
  kReceiveProxyFailed = 7,  // the proxy could not reach the service (502, 503, 504)
  kReceiveSilent = 8,       // no byte within `silent_ms` (only when one is given)
};
// Receives one HTTP response, framed by its Content-Length, and dispatches the reply
// packet in its body. `take_echo`: keep the reply's echo text in the call.
// `silent_ms` > 0: when no byte at all has come that long after the start, and time
// is left, kReceiveSilent, with nothing received; the receive may be made again.
int StreamReceive(RpcCall* call, bool take_echo, std::uint32_t silent_ms = 0);

enum StreamSendOutcome {
  kSendSent = 0,
  kSendNothingPending = 1,
  kSendFailed = 2,
  kSendTimeExpired = 3,
  kSendTooLarge = 4,
};
// Rebuilds the first pending request (new sequence, new encipherment, the call's
// current echo text) and sends it.
int StreamSendRequest(RpcCall* call);

// The pause before the `round`th time a call goes back to sending after a reply that
// did not complete it (1 for the first): none for the first, then 10 ms, doubling up
// to 1 s. A service that answers at once with something unusable would otherwise turn
// one call into a flood of resends for as long as its limit lasts.
std::uint32_t ResendPauseMs(std::uint32_t round);

// Pauses for ResendPauseMs(round), but never past the call's limit. True when time is
// left afterwards for the resend; false when the limit has run out (the pause then
// lasted to it), and nothing more is to be sent.
[[nodiscard]] bool PauseBeforeResend(const RpcCall& call, std::uint32_t round);

}  // namespace tarvo

#endif  // TARVO_RPC_EXCHANGE_H_
