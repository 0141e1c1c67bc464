// The record of one call and of the requests it waits on.
//
// The exported function that runs a call owns its RpcCall from PrepareCall to the end
// (its connection closes with it, unless given back to the pool); the record owns its
// pending requests, texts and connection. A record belongs to the one thread that runs the
// call and is never locked. Nothing of a call is shared with another call.
#ifndef TARVO_RPC_CALL_H_
#define TARVO_RPC_CALL_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "include/tarvorpc.h"
#include "proxy/auth_state.h"
#include "proxy/route.h"
#include "rpc/connection.h"
#include "rpc/report.h"
#include "rpc/request_wire.h"
#include "rpc/trace.h"
#include "wire/packet.h"

namespace tarvo {

// The service's port; the library always connects to it.
inline constexpr std::int32_t kStreamPort = 80;
// A time limit of 0 or less means this one.
inline constexpr std::int32_t kLongestTimeLimitMs = 2147483647;

struct RpcCall {
  RpcCall() = default;
  RpcCall(const RpcCall&) = delete;
  RpcCall& operator=(const RpcCall&) = delete;

  std::string server;
  std::int32_t stream_port = 0;
  std::list<PendingRequest> pending;  // in the order added
  std::string echo_text;              // the service's last echo text, sent back
  std::int32_t time_limit_ms = kLongestTimeLimitMs;
  std::uint64_t start_time = 0;  // MonotonicMs() when the call was prepared

  // The connection the call sends on (closed while there is none).
  Connection conn;

  // What the trace and the last-error text tell of the call. The export names itself
  // and what it asks for; the steps note what the host cannot see otherwise.
  CallTrace trace;
  const char* export_name = "CreateRpc";
  const char* subject_key = "";  // "command" or "kind", with its value, for the trace
  std::uint32_t subject_value = 0;
  CallReasons reasons;

  // The way the call goes (route.h), and its state with the current route's proxy.
  RoutePlan routes;
  std::size_t route_index = 0;
  bool via_proxy = false;     // the current route is a proxy: conn.peer is the proxy's
  ProxyEndpoint proxy;        // that proxy
  ProxyAuthState proxy_auth;  // apart from a handshake, which is the connection's

  // Connection reuse (pool.h, connect.h).
  bool may_keep_connection = false;  // reuse is on: a clean connection is kept at the end
  bool may_send_first = false;       // echo reuse is on: a reused one starts with the request
  bool replaced_connection = false;  // a stale reused connection was replaced in this call
  bool sent_first = false;           // the request went out before any hello on it
};

// A new record for `server` (copied up to its zero byte; null is taken as empty),
// port 80, and `time_limit_ms` (0 or less: kLongestTimeLimitMs), started now.
std::unique_ptr<RpcCall> PrepareCall(const char* server, std::int32_t time_limit_ms);

// Appends the call's request; `body` may be empty.
void AddRequest(RpcCall* call, std::uint32_t client_id, std::uint32_t command,
                std::uint32_t body_type, std::string body, void* user_data, ReplyCallback callback);

// "server:port" for a request of `call`.
std::string AddressText(const RpcCall& call);

// Releases everything the call holds: echo text, pending requests, socket, server.
void DiscardCall(RpcCall* call);

// With a verify key, a status-100 reply makes the call say hello again and resend, so
// it is acted on only when it is signed for the pending request (not a hello) that it
// answers. Empty when it verifies, or when the library has no verify key; otherwise
// why it is refused. `payload` and `payload_len` as for DispatchReply. The pending
// list is left as it is.
std::string CheckStatus100Reply(const RpcCall& call, const std::uint8_t* payload,
                                std::size_t payload_len, const ReplyHeaderFacts& facts,
                                const CommonHeader& reply_header);

// Matches a parsed reply to the first pending request with its sequence, removes that
// request and hands its callback the deciphered body. `payload` runs to the end of the
// received packet (`payload_len` bytes). A reply that matches nothing is dropped.
// An empty payload is handed over as it is (length 0, the payload position as data).
// A payload that does not decipher is not handed over at all: the host never sees
// bytes that did not verify; the request is removed all the same.
// A library built with a verify key hands over only replies to the call's requests
// (not hellos) whose signature in `reply_header` verifies; any other is refused, with
// the reason in call->reasons.reply_refused, and the request removed all the same.
void DispatchReply(RpcCall* call, const std::uint8_t* payload, std::size_t payload_len,
                   const ReplyHeaderFacts& facts, const CommonHeader& reply_header);

// Milliseconds left of the call's limit, clamped to the 32-bit range (0 or less when
// the limit has run out).
std::int32_t RemainingMs(const RpcCall& call);

// True when the time since the call started exceeds its limit.
bool TimeExpired(const RpcCall& call);

// The moment (MonotonicMs) at which the call's limit has run out: the first one at
// which TimeExpired is true, so that a wait bounded by it ends with the call expired.
std::uint64_t CallDeadlineMs(const RpcCall& call);

}  // namespace tarvo

#endif  // TARVO_RPC_CALL_H_
