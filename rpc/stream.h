// The stream exchange: a call's packets travel as the bodies of HTTP/1.1 POST requests
// over one TCP connection to port 80, and the replies come back as the bodies of the
// HTTP responses. Four steps, each returning a small outcome that only the state
// machine (RunCall) interprets. They run on the call's thread; the only shared state
// is the sequence counter, drawn atomically.
#ifndef TARVO_RPC_STREAM_H_
#define TARVO_RPC_STREAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/call.h"

namespace tarvo {

// The largest request sent, and the size at which an incomplete response is given up.
inline constexpr std::size_t kMaxPacketBytes = 2098652;
// Bytes asked of each receive.
inline constexpr std::size_t kReceiveChunkBytes = 10240;

// Process-wide; every request built (hellos included) takes the next value.
extern std::atomic<std::uint32_t> StreamSequence;

// Fills `request`'s sequence (drawn from StreamSequence) and wire bytes: the HTTP POST
// head and the packet, with the body enciphered anew (an empty body stays empty).
// False when the request cannot be built (a body too large for an envelope).
// `proxy_form`: for a proxy, the target in absolute form ("http://server/"), and
// `proxy_authorization`, when not empty, as the "Proxy-Authorization" field.
[[nodiscard]] bool BuildStreamRequest(PendingRequest* request, std::uint32_t command,
                                      std::uint32_t body_type, const std::string& body,
                                      const std::string& echo_text, bool proxy_form = false,
                                      const std::string& proxy_authorization = std::string());

enum StreamSetupOutcome {
  kSetupConnected = 0,
  kSetupNoAddress = 1,
  kSetupNoSocket = 2,
  kSetupConnectFailed = 3,
  kSetupConnectTimedOut = 4,
};
// Resolves the server (through a proxy: the proxy) and connects within the call's
// limit.
int StreamSetup(RpcCall* call);

enum StreamHelloOutcome {
  kHelloSent = 0,
  kHelloSendFailed = 2,
  kHelloTimeExpired = 3,
};
// Sends a hello request and appends it to the pending list, replacing an unanswered
// older hello (nothing waits for those, and a service that never answers them must
// not grow the list).
int StreamHello(RpcCall* call);

enum StreamReceiveOutcome {
  kReceiveHandled = 0,
  kReceiveClosed = 1,
  kReceiveTimedOut = 2,
  kReceiveBadHttp = 3,
  kReceiveStatus100 = 4,
  kReceiveTooLarge = 5,
  kReceiveProxyAuth = 6,    // the proxy asks for authentication (407)
  kReceiveProxyFailed = 7,  // the proxy could not reach the service (502, 503, 504)
};
// Receives one HTTP response, framed by its Content-Length, and dispatches the reply
// packet in its body. `take_echo`: keep the reply's echo text in the call.
int StreamReceive(RpcCall* call, bool take_echo);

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

// Runs the call from its connection to its result code (0, or 1 to 19 but never 16)
// and closes its socket, or keeps it idle for the next call (connection_pool.h). Traces the call
// when its trace is on, and leaves the thread's last-error text saying why it failed (empty when it
// succeeded).
std::int32_t RunCall(RpcCall* call);

// "a.b.c.d:port" of the address the call connects to.
std::string EndpointText(const RpcCall& call);

}  // namespace tarvo

#endif  // TARVO_RPC_STREAM_H_
