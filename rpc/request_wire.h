// The bytes of one request on the wire: an HTTP/1.1 POST head and the packet, with the
// body enciphered anew at every build. Pure but for the process-wide sequence counter;
// the engine, the benchmarks and the tools build their requests with it.
#ifndef TARVO_RPC_REQUEST_WIRE_H_
#define TARVO_RPC_REQUEST_WIRE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "include/tarvorpc.h"
#include "rpc/request_head.h"
#include "wire/reply_signature.h"

namespace tarvo {

// One request waiting for its answer.
struct PendingRequest {
  // The bytes last built for sending (HTTP head and packet); rebuilt before each send.
  std::string wire;
  // Drawn at each build; a reply with this sequence answers the request. Until the
  // first build there is none and no reply matches.
  std::uint32_t sequence = 0;
  bool has_sequence = false;
  std::uint32_t client_id = 0;
  std::string address_text;  // "server:port", the source of the target and Host field
  std::uint32_t command = 0;
  std::uint32_t body_type = 0;
  std::string body;  // in clear; enciphered anew at every build
  ReplyCallback callback = nullptr;
  void* user_data = nullptr;
  bool is_hello = false;  // the exchange's own hello request
  // Drawn anew at each build of a request (not a hello) when the library verifies
  // replies (rpc/reply_check.h).
  ReplyNonce nonce{};
};

// The largest request sent, and the size at which an incomplete response is given up.
inline constexpr std::size_t kMaxPacketBytes = 2098652;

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

}  // namespace tarvo

#endif  // TARVO_RPC_REQUEST_WIRE_H_
