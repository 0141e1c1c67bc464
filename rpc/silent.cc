#include "rpc/silent.h"

#include <utility>

#include "platform/interrupt.h"
#include "rpc/exchange.h"
#include "rpc/report.h"

namespace tarvo {
namespace {

// Whether the call's connection is one whose silence a new connection may answer.
// Through a proxy the kept connection is to the proxy, which may carry a handshake
// bound to it; there the wait stays whole.
bool MayRaceSilentConnection(const RpcCall& call) {
  return call.may_keep_connection && !call.via_proxy && call.conn.reused_unanswered() &&
         !call.replaced_connection && call.conn.answer_bytes == 0 && !TimeExpired(call);
}

// Drops the pending hello with `sequence`: the hello of the connection that lost.
void DropHello(RpcCall* call, std::uint32_t sequence) {
  call->pending.remove_if([sequence](const PendingRequest& r) {
    return r.is_hello && r.has_sequence && r.sequence == sequence;
  });
}

// The sequence of the last pending hello (the one sent on the call's connection).
std::uint32_t LastHelloSequence(const RpcCall& call) {
  std::uint32_t sequence = 0;
  for (const PendingRequest& r : call.pending) {
    if (r.is_hello && r.has_sequence) sequence = r.sequence;
  }
  return sequence;
}

}  // namespace

std::uint32_t SilentWaitMs(std::uint64_t round_trip_ms, std::int32_t remaining_ms) {
  if (remaining_ms <= 0) return 0;
  const std::uint64_t half = static_cast<std::uint64_t>(remaining_ms) / 2u;
  // Capped before the product, which cannot then wrap.
  const std::uint64_t rtt = round_trip_ms < half ? round_trip_ms : half;
  std::uint64_t wait = rtt * kSilentWaitRoundTrips;
  if (wait < kSilentWaitFloorMs) wait = kSilentWaitFloorMs;
  if (wait > half) wait = half;
  return static_cast<std::uint32_t>(wait);
}

int ReceiveHelloAnswer(RpcCall* call) {
  if (!MayRaceSilentConnection(*call)) return StreamReceive(call, /*take_echo=*/true);
  const std::uint32_t wait_ms = SilentWaitMs(call->conn.round_trip_ms, RemainingMs(*call));
  // The answer usually begins well within the wait; then nothing else happens, and the
  // receive makes the same system calls as one without the wait.
  if (wait_ms == 0) return StreamReceive(call, /*take_echo=*/true);
  const int first = StreamReceive(call, /*take_echo=*/true, wait_ms);
  if (first != kReceiveSilent) return first;
  // A connect may take long: what the call did so far is written first.
  if (!call->trace.pending.empty()) FlushTrace(call->trace);
  call->replaced_connection = true;  // one new connection per call, whatever comes of it
  Connection other;
  other.peer = call->conn.peer;
  other.key = call->conn.key;
  other.socket = CreateStreamSocket(other.peer.ip.family);
  if (!other.is_open()) {
    if (call->trace.on) Trace(call->trace, "socket result=failed");
    return StreamReceive(call, /*take_echo=*/true);
  }
  int os_error = 0;
  const std::uint64_t start = MonotonicMs();
  const ConnectBesideOutcome connected =
      ConnectBeside(other.socket, other.peer, static_cast<std::uint32_t>(call->time_limit_ms),
                    CallDeadlineMs(*call), call->conn.socket, &os_error);
  if (call->trace.on) {
    const char* result = "connected";
    switch (connected) {
      case ConnectBesideOutcome::kConnected:
        break;
      case ConnectBesideOutcome::kFailed:
        result = "failed";
        break;
      case ConnectBesideOutcome::kTimedOut:
        result = "timed-out";
        break;
      case ConnectBesideOutcome::kWatchedReady:
        result = "abandoned";  // the kept connection spoke first
        break;
    }
    TraceLine(call->trace, "connect")
        .Text("address", EndpointText(other.peer))
        .Number("ms", MonotonicMs() - start)
        .Text("result", result)
        .Text("connection", "new")
        .Text("replaces", "silent")
        .Number("idle_ms", call->conn.idle_ms)
        .Number("silent_ms", wait_ms);
  }
  // Without a new connection the kept one has what is left of the limit, as before.
  if (connected != ConnectBesideOutcome::kConnected) return StreamReceive(call, true);

  const std::uint32_t kept_hello = LastHelloSequence(*call);
  std::swap(call->conn, other);  // the new connection is the call's while its hello goes out
  if (StreamHello(call, /*replace_older_hello=*/false) != kHelloSent) {
    std::swap(call->conn, other);
    return StreamReceive(call, /*take_echo=*/true);
  }
  const std::uint32_t new_hello = LastHelloSequence(*call);
  // call->conn is the new connection, `other` the kept one; the first to be readable
  // is received from.
  for (;;) {
    const SocketHandle sockets[2] = {call->conn.socket, other.socket};
    const std::int32_t remaining = RemainingMs(*call);
    const int ready = remaining > 0 ? WaitAnyReadable(sockets, 2, remaining) : -1;
    if (ready < 0) break;  // the limit (or a cancel): the receive below says so
    if (ready == 1) std::swap(call->conn, other);
    const int o = StreamReceive(call, /*take_echo=*/true);
    const bool is_new = !call->conn.reused;
    if (o == kReceiveClosed && other.is_open()) {
      // Closed before any answer: the other connection may still give one.
      if (call->trace.on) {
        TraceLine(call->trace, "silent-race").Text("closed", is_new ? "new" : "reused");
      }
      DropHello(call, is_new ? new_hello : kept_hello);
      call->conn = std::move(other);
      continue;
    }
    if (other.is_open()) {
      DropHello(call, is_new ? kept_hello : new_hello);
      other.Close();
      if (call->trace.on) {
        TraceLine(call->trace, "silent-race").Text("answered", is_new ? "new" : "reused");
      }
    }
    return o;
  }
  // Out of time with both open: the new connection stays to report it.
  if (other.is_open()) {
    if (call->conn.reused) std::swap(call->conn, other);
    DropHello(call, kept_hello);
    other.Close();
  }
  return StreamReceive(call, /*take_echo=*/true);
}

}  // namespace tarvo
