// Connections kept open between calls, and the settings that govern them.
//
// A call whose connection ends clean (every answer read whole, no "Connection: close",
// no error) leaves it idle here for the next call to the same peer: the same resolved
// address, the same route (direct, or the same proxy and user) and the same server
// text. The next such call takes it instead of connecting, and so saves the TCP
// handshake. With echo reuse on, it also sends its request first, with the echo text
// the service gave on that connection, and saves the hello's round trip; a status 100
// answer falls back to the hello in the same call.
//
// The pool is owned by the process and never destroyed. An idle connection belongs to
// the pool alone; a taken one to the one call that took it, so threads never share a
// connection at once. At most kMostIdlePerPeer idle connections per peer and
// kMostIdle in the process; none older than the idle limit is taken. A forked child
// starts with none, and unloading the library closes them without waiting.
//
// The settings are process-wide: RpcSetOption, or TARVO_OPTIONS read once before the
// first use of any of them ("connection_reuse=off,idle_seconds=5"). Thread-safe.
#ifndef TARVO_RPC_CONNECTION_POOL_H_
#define TARVO_RPC_CONNECTION_POOL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/call.h"

namespace tarvo {

inline constexpr std::size_t kMostIdlePerPeer = 4;
inline constexpr std::size_t kMostIdle = 16;
inline constexpr std::uint32_t kDefaultIdleSeconds = 15;
inline constexpr std::uint32_t kLongestIdleSeconds = 60;

// Sets one option: "connection_reuse" on|off, "idle_seconds" 0 to 60 (0: none is
// kept), "echo_reuse" on|off. TARVORPC_OK, or TARVORPC_E_INVALID_ARGUMENT for an
// unknown name, a null or malformed value, with *why saying which and the options
// unchanged. Turning reuse off closes the idle connections.
std::int32_t SetConnectionOption(const char* name, const char* value, std::string* why);

// Prepares the call's connection reuse from the current options: whether its
// connection may be kept, and whether it may send its request first.
void BeginConnectionReuse(RpcCall* call);

// With the call's peer resolved (call->stream_address), takes the most recently kept
// live idle connection to that peer into call->stream_socket. Idle connections past
// the limit and those that read as ready (closed by the peer, or bytes nobody asked
// for) are closed on the way. False when there is none, or reuse is off for the call.
bool TakeIdleConnection(RpcCall* call);

// After a successful connect to the peer, whether the call sends its request before
// any hello: echo reuse is on, the connection was reused and carries an echo text.
// When true, the call's echo text is that one.
bool StartsWithRequest(RpcCall* call);

// Whether a failure on the call's connection before any byte of an answer arrived is
// the failure of a connection that was closed while it was idle, which a new one
// replaces, once per call and while time is left.
bool MayReplaceStaleConnection(const RpcCall& call);

// Closes the stale connection and opens a new one to the same peer within the call's
// limit, for the hello path (no hello pending, no echo text). 0 when connected; 3 when
// the connect failed, 4 when it timed out, with the reason in call->failure.
int ReplaceStaleConnection(RpcCall* call, const char* why);

// At the end of a call: keeps its connection idle when `succeeded` and the connection
// is clean and reuse is on, else closes it. The socket is the call's no longer.
void ReleaseConnection(RpcCall* call, bool succeeded);

// Closes every idle connection (when reuse is turned off). The unload's own clean-up
// does the same without waiting for the lock.
void CloseIdleConnections();

}  // namespace tarvo

#endif  // TARVO_RPC_CONNECTION_POOL_H_
