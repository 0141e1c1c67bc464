// One connection a call sends on, and everything that holds for as long as it is open:
// the socket, the peer it goes to (the service, or a proxy), the key it is kept under
// between calls, what its answers said of it, the echo text last given on it, and a
// proxy handshake begun on it.
//
// A Connection owns its socket: moved, the socket goes with it; destroyed, it closes
// the socket, unless it was handed to the pool (pool.h) first. One call or the pool
// holds it at a time; it is never locked.
#ifndef TARVO_RPC_CONNECTION_H_
#define TARVO_RPC_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/socket.h"
#include "proxy/proxy_auth.h"

namespace tarvo {

struct Connection {
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  bool is_open() const { return socket != kInvalidSocket; }

  // Closes the socket and forgets what held for it; the peer and key stay, for a new
  // connection to the same peer.
  void Close();

  // Whether the connection came from the pool and has not answered yet: a failure
  // before the first byte of an answer is then one of a connection closed while idle.
  bool reused_unanswered() const { return reused && !answered; }

  SocketHandle socket = kInvalidSocket;
  StreamAddress peer;            // the service, or the proxy on a proxy route
  std::string key;               // the pool's key: the route, the peer and the server text
  bool closing = false;          // the last answer said the connection ends after it
  bool stray_bytes = false;      // bytes arrived past an answer: the stream is not clean
  bool reused = false;           // it came from the pool
  bool answered = false;         // an answer arrived on it
  std::size_t answer_bytes = 0;  // bytes of the answer being received
  bool keep_alive = false;       // keep-alive probes are set on it (for its time kept)
  // Measured while it may be kept: when the last request went out, and the longest
  // any answer on it took from its request's send to its last byte. A call on it once
  // kept waits a few of those for an answer before it tries a new connection beside.
  std::uint64_t sent_ms = 0;
  std::uint64_t round_trip_ms = 0;
  std::uint64_t idle_ms = 0;  // how long it was kept idle before this call took it
  std::string echo_text;      // the echo text last given on it
  // A connection-bound proxy handshake (NTLM, Negotiate) begun on it.
  std::unique_ptr<ProxyAuthenticator> proxy_handshake;
};

}  // namespace tarvo

#endif  // TARVO_RPC_CONNECTION_H_
