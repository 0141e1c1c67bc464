// Connections kept open between calls.
//
// A call whose connection ends clean leaves it here for the next call to the same peer
// (the connection's key: the route, the resolved address and the server text). The
// next such call takes it instead of connecting, and so saves the TCP handshake; with
// echo reuse on it also sends its request first, with the echo text last given on it.
//
// The pool is owned by the process and never destroyed. An idle connection belongs to
// the pool alone; a taken one to whoever took it, so threads never share a connection
// at once. At most 4 idle connections per key and 16 in the
// process; none older than the idle limit is handed out. A forked child starts with
// none, and unloading the library closes them without waiting. Thread-safe.
#ifndef TARVO_RPC_POOL_H_
#define TARVO_RPC_POOL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rpc/connection.h"

namespace tarvo {

// The keep-alive probes of a kept connection: well within the shortest idle limits of
// NAT mappings and firewalls (tens of seconds), so that the path keeps its state of
// the connection while it is idle, and a path that lost it anyway shows up within
// seconds as an error, which TakeIdle's check then finds.
inline constexpr std::uint32_t kKeepAliveIdleSeconds = 5;
inline constexpr std::uint32_t kKeepAliveIntervalSeconds = 1;
inline constexpr std::uint32_t kKeepAliveProbes = 3;

// What TakeIdle passed over on its way, for whoever traces it.
class PoolTakeObserver {
 public:
  // `count` idle connections (of any key) were past the idle limit and closed.
  virtual void ClosedPastIdleLimit(std::size_t count) = 0;
  // One of the key's, idle for `idle_ms`, read as ready (closed by the peer or a
  // middlebox, or holding bytes nobody asked for) and was closed.
  virtual void ClosedDead(std::uint64_t idle_ms) = 0;

 protected:
  ~PoolTakeObserver() = default;
};

// The most recently kept live idle connection under `key` (marked reused and not yet
// answered, with the echo text it was kept with), and in *idle_ms (and its idle_ms)
// how long it was idle; a closed
// Connection when there is none. Idle connections past `idle_limit_ms` and dead ones
// of the key are closed on the way.
Connection TakeIdle(const std::string& key, std::uint64_t idle_limit_ms, PoolTakeObserver* observer,
                    std::uint64_t* idle_ms);

// Keeps `conn` idle under its key, evicting the oldest over a limit. After the
// library's unload it is closed instead.
void GiveIdle(Connection conn);

// Closes every idle connection (when reuse is turned off). The unload's own clean-up
// does the same without waiting for the lock.
void CloseIdleConnections();

}  // namespace tarvo

#endif  // TARVO_RPC_POOL_H_
