// Test-side sockets: listening and accepting on loopback addresses, for peers that
// play the service in tests. The library never listens, so these live with the tests.
// Peers listen on port 80 of distinct 127.0.0.N addresses, so that test binaries can
// run in parallel.
#ifndef TARVO_TESTS_LOOPBACK_H_
#define TARVO_TESTS_LOOPBACK_H_

#include <cstddef>
#include <cstdint>

#include "rpc/socket.h"

namespace tarvo::testing {

// Makes sure the socket layer is started (Winsock on Windows). Idempotent.
void StartSockets();

// Listens on `ip`:`port` (IPv4 text). kInvalidSocket when that fails.
SocketHandle Listen(const char* ip, std::uint16_t port);

// A datagram socket bound to `ip`:`port` (IPv4 text). kInvalidSocket when that fails.
SocketHandle BindDatagram(const char* ip, std::uint16_t port);

// Accepts one connection, waiting up to `timeout_ms`; kInvalidSocket on a time-out.
SocketHandle Accept(SocketHandle listener, std::int32_t timeout_ms);

// Sends everything (blocking); false on an error.
bool SendBytes(SocketHandle s, const void* data, std::size_t size);

// Sends `size` bytes as TCP urgent (out-of-band) data; false on an error.
bool SendUrgentBytes(SocketHandle s, const void* data, std::size_t size);

// Shrinks the socket's receive buffer, so that a peer that stops reading fills it.
void SetSmallReceiveBuffer(SocketHandle s);

// Shrinks the socket's send buffer (and stops the kernel from growing it), so that a
// large send to a peer that does not read has to wait.
void SetSmallSendBuffer(SocketHandle s);

// Descriptors the process holds open, or -1 where the system cannot count them
// cheaply (Windows); tests compare counts to find a socket left open.
int OpenDescriptorCount();

// Closes the connection with a reset instead of an orderly shutdown.
void Reset(SocketHandle* s);

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_LOOPBACK_H_
