// Why a call failed, in words for the host: what each step noted as it went, and the
// one-line reason (the thread's last-error text) made of it and the result code.
#ifndef TARVO_RPC_REPORT_H_
#define TARVO_RPC_REPORT_H_

#include <cstdint>
#include <string>

namespace tarvo {

struct RpcCall;

// What the steps of a call noted for its reason should it fail. Each is empty (or "")
// while nothing was noted.
struct CallReasons {
  std::string failure;           // why the failing step failed, when it knows more
  std::string lookup_note;       // that the filter passed over every address, and which
  std::string last_unusable;     // the last answer that held no usable reply
  const char* answer_note = "";  // what the last answer received was, for a resend's reason
  std::string bad_answer_start;  // the start of the first line of an answer that was not HTTP
  std::string echo_refused;      // that a hello's answer held an echo text too long to take
  std::string route_failures;    // why the routes tried before the current one failed
  std::string proxy_status;      // the status line of a proxy that failed the hello itself
  // Why the reply to the call's request was refused before the host saw it (its
  // signature was missing or did not verify).
  std::string reply_refused;
};

// The one-line reason for a call that ended with `result` (not 0) after `resends`
// resends: what the failing step knew, or what the code means for this call, and what
// the answers before it were.
std::string FailureText(const RpcCall& call, std::int32_t result, std::uint32_t resends);

// "a.b.c.d:port" of the peer the call's connection goes to.
std::string EndpointText(const RpcCall& call);

// "a.b.c.d:port", or "the proxy a.b.c.d:port (from WHERE)" with where the route's
// proxy setting came from, of the peer the call is connected to.
std::string PeerText(const RpcCall& call);

}  // namespace tarvo

#endif  // TARVO_RPC_REPORT_H_
