// A kept connection that stays silent: the path it took may have forgotten it (a NAT
// mapping or a firewall's state expired while it was idle) without telling either
// end, so no byte and no error ever comes. The wait for the hello's answer on a
// reused connection is therefore split: after a short wait, a new connection is
// opened beside it and sent a hello too, and the first usable answer wins; the other
// connection is closed. Only the hello is ever sent twice. Runs on the call's thread.
#ifndef TARVO_RPC_SILENT_H_
#define TARVO_RPC_SILENT_H_

#include <cstdint>

#include "rpc/call.h"

namespace tarvo {

// The shortest wait before a new connection is tried beside a silent kept one, and
// how many of the round trips measured on the connection it waits at least.
inline constexpr std::uint32_t kSilentWaitFloorMs = 200;
inline constexpr std::uint32_t kSilentWaitRoundTrips = 4;

// How long a reused connection whose longest measured round trip is `round_trip_ms`
// (0: none measured) may stay silent before a new one is tried beside it:
// kSilentWaitRoundTrips round trips, at least kSilentWaitFloorMs, and never more than
// half of `remaining_ms` (0 when no time is left).
std::uint32_t SilentWaitMs(std::uint64_t round_trip_ms, std::int32_t remaining_ms);

// Receives the answer to the hello sent on the call's connection, as
// StreamReceive(call, true) does, and returns its outcome. When the connection is a
// reused one on a direct route, not yet answered, and the call has not yet replaced a
// connection, and no byte has come after SilentWaitMs: a new connection to the same
// peer is opened and sent a hello while the old one is still watched. The first of the
// two to give an answer (anything but a close) is the call's connection from then on;
// the other is closed and its hello dropped. A connection that closes before answering
// leaves the other to answer. Nothing else changes: a silence that lasts to the limit
// still ends in kReceiveTimedOut.
int ReceiveHelloAnswer(RpcCall* call);

}  // namespace tarvo

#endif  // TARVO_RPC_SILENT_H_
