// Test-side sockets: listening and accepting on loopback addresses, for peers that
// play the service in tests. The library never listens, so these live with the tests.
//
// Addresses: a test listens on port 80 of TestIp(N), never on a 127.0.0.N of its own
// choosing. Each N names one address of this process; tests of one binary use
// distinct N, so that they never meet. Every test process owns its own second octet
// B (TestIp(N) is "127.B.0.N"), so that test binaries, two runs of the suite and a
// benchmark beside them (which stays on 127.0.0.N) never bind the same address.
#ifndef TARVO_TESTS_LOOPBACK_H_
#define TARVO_TESTS_LOOPBACK_H_

#include <cstddef>
#include <cstdint>

#include "net/socket.h"

namespace tarvo::testing {

// Makes sure the socket layer is started (Winsock on Windows). Idempotent.
void StartSockets();

// "127.B.0.N" for `n` from 1 to 253, B being this process's own octet: the first
// call picks B from 1 to 254, starting at a random one, by listening on
// 127.B.0.254:80 with no address reuse, and holds that socket until the process
// ends; a B another process holds cannot be taken. Thread-safe; the text lives as
// long as the process.
const char* TestIp(int n);

// Listens on `ip`:`port` without address reuse, so that no other socket can bind
// it while this one is open. kInvalidSocket when that fails.
SocketHandle ListenExclusive(const char* ip, std::uint16_t port);

// Listens on `ip`:`port` (IPv4 text, or IPv6 text without brackets, IPv6 only); port 0
// takes a free one (LocalPort). kInvalidSocket when that fails.
SocketHandle Listen(const char* ip, std::uint16_t port);

// The port a socket is bound to, in host order; 0 when that cannot be read.
std::uint16_t LocalPort(SocketHandle s);

// A datagram socket bound to `ip`:`port` (IPv4 text). kInvalidSocket when that fails;
// then `os_error`, when given, holds the system's error number (0 for a bad text).
SocketHandle BindDatagram(const char* ip, std::uint16_t port, int* os_error = nullptr);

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

// Of those, the library's wake-ups (the eventfds its calls' waits watch, so that a host
// can cancel them), which it keeps for the calls after, one for each call that ran at
// the same time; -1 where they cannot be counted (Windows).
int WakeUpDescriptorCount();

// Closes the connection with a reset instead of an orderly shutdown.
void Reset(SocketHandle* s);

// A socket's keep-alive settings as the system reports them: on (0 or 1), the idle
// time and the interval in seconds, and the probe count; -1 for each the system does
// not give back (Windows gives only `on`: its control call cannot be read back).
struct KeepAliveSeen {
  int on = -1;
  int idle_s = -1;
  int interval_s = -1;
  int probes = -1;
};
KeepAliveSeen ReadKeepAlive(SocketHandle s);

// The socket of this process connected to `ip` (IPv4 text) port `port`, to look at
// a connection the library holds; kInvalidSocket when there is none, or where the
// system cannot list a process's sockets (Windows). Not a new handle: not to be closed.
SocketHandle FindConnectedSocket(const char* ip, std::uint16_t port);

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_LOOPBACK_H_
