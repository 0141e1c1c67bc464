// The socket operations of the call engine, over one IPv4 TCP socket at a time: name
// lookup with the address filter, a connect bounded by a time limit, waits for data,
// sends bounded by the time left, and Winsock's start-up on Windows. One
// implementation per operating system (socket_posix.cc, socket_windows.cc); none keeps
// state of its own, and all may be used from many threads at once.
#ifndef TARVO_RPC_SOCKET_H_
#define TARVO_RPC_SOCKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvo {

// A socket handle; kInvalidSocket marks one that is not open.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// An IPv4 socket address as the wire has it: port and address in network byte order.
struct StreamAddress {
  std::uint16_t port_be = 0;
  std::uint32_t address_be = 0;  // 0 means "no address"
};

// Milliseconds on a monotonic clock, from an arbitrary fixed point. Time limits use it:
// the local wall clock jumps when it is set and at daylight-saving changes, which would
// end a call at once or let it wait days past its limit.
std::uint64_t MonotonicMs();

// Starts Windows Sockets 1.1 and writes "Initialized Winsock\n" when that succeeds;
// arranges for the clean-up at unload either way. Nothing to do on POSIX.
void StartWinsock();

// Whether `name` is a dotted-quad address, which ResolveServer takes as it is, without
// a lookup.
bool IsDottedQuad(const char* name);

// What a lookup found, for the call's trace and its last-error text.
struct ResolveReport {
  bool numeric = false;   // a dotted quad: no lookup was made; else the resolver was asked
  bool answered = false;  // and answered in time (possibly with a failure)
  bool found = false;     // with addresses
  std::vector<std::array<std::uint8_t, 4>> answers;  // in the resolver's order
};

// The rule of the address filter that passes over a.b.c.d ("private", "loopback",
// "unassigned", "reserved"), or null when the address is taken.
const char* AddressFilterRule(const std::array<std::uint8_t, 4>& address);

// Fills `out` with the port (host byte order in, network order out) and the first
// address of `name` that passes the filter: addresses whose first byte is 0, 5, 10, 11
// or 127, 172.16-31.x.x and 192.168.x.x are rejected, each with the line
// "addr a.b.c.d not good...\n" on standard output; when all are rejected, the first
// one is taken. A null name, a failed lookup, or one that has not answered by
// `deadline_ms` (on the MonotonicMs clock; UINT64_MAX: no limit) leaves the address 0.
// A dotted-quad name is its own answer and never reaches the resolver. The lookup is
// thread-safe and keeps the resolver's address order.
// `report`, when not null, receives what the lookup found (not for a null name).
void ResolveServer(const char* name, std::uint16_t port, StreamAddress* out,
                   std::uint64_t deadline_ms = UINT64_MAX, ResolveReport* report = nullptr);

// As ResolveServer for a proxy, which lives on a private address as often as not: the
// first answer is taken, without the filter and without its lines.
void ResolveProxyHost(const char* name, std::uint16_t port, StreamAddress* out,
                      std::uint64_t deadline_ms, ResolveReport* report);

// Creates an IPv4 stream socket; kInvalidSocket when that fails.
SocketHandle CreateStreamSocket();

// Closes `*socket` if it is open and marks it invalid.
void CloseSocket(SocketHandle* socket);

// Waits until `socket` has data to read or has reached the end of its stream. Waits
// up to `timeout_ms` (a negative value waits without limit). False on a time-out or
// an error.
bool WaitReadable(SocketHandle socket, std::int32_t timeout_ms);

// Connects `socket` to `address`, waiting for the connection at most
// limit_ms / 1000 + 1 whole seconds and never past `deadline_ms` (on the MonotonicMs
// clock; UINT64_MAX: no deadline), so that a call's connect cannot outlast the time
// the call has left. Returns 0 when connected, a negative value when not, with
// *timed_out set when the wait expired. The socket is non-blocking from then on,
// connected or not, so that the sends and receives that follow need no mode switch.
// `os_error`, when not null, receives the system's error number for a failed connect
// (errno, or the Winsock error), 0 when the wait expired or the connect succeeded.
// `notice`, when not null, is told once when the wait has lasted its `after_ms`.
struct WaitNotice {
  std::uint64_t after_ms = 0;
  void (*notify)(void* context) = nullptr;
  void* context = nullptr;
};
int ConnectWithLimit(SocketHandle socket, const StreamAddress& address, std::uint32_t limit_ms,
                     std::uint64_t deadline_ms, bool* timed_out, int* os_error = nullptr,
                     const WaitNotice* notice = nullptr);

// The symbolic name ("ECONNREFUSED", "WSAECONNREFUSED") and a short lower-case text
// ("connection refused") of a socket error number of this system; for an error not in
// the library's table, "error" and an empty text.
struct SocketErrorText {
  const char* name;
  const char* text;
};
SocketErrorText DescribeSocketError(int os_error);

// Sends all `size` bytes, waiting for room in the socket's buffer at most until
// `deadline_ms` (on the MonotonicMs clock): a peer that stops reading cannot hold the
// caller past its time limit. Each send is tried first, and a wait made only when the
// buffer is full. True when every byte was handed to the network; false on an error,
// on a send that returns 0, or when the deadline passed first. A size of 0 sends
// nothing and returns true. Never raises SIGPIPE. The deadline binds on a socket that
// ConnectWithLimit left non-blocking; on Windows a blocking socket from elsewhere
// waits in the send itself.
bool SendAll(SocketHandle socket, const std::uint8_t* data, std::size_t size,
             std::uint64_t deadline_ms);

// What ReceiveSome returns when no data is ready.
inline constexpr long kReceiveNothingReady = -2;

// Receives up to `capacity` bytes without blocking. Returns the count received, 0 when
// the peer closed the stream, -1 on an error, or kReceiveNothingReady when there is
// nothing to receive yet: a wait may report a socket readable that has no data in its
// stream (Linux does so for a lone TCP urgent byte, which the receive then skips), and
// a blocking receive would then wait past any time limit. Wait again after it. On
// Windows it never blocks on a socket that ConnectWithLimit left non-blocking; on a
// blocking one from elsewhere it is a plain receive, to be made after a wait.
long ReceiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity);

}  // namespace tarvo

#endif  // TARVO_RPC_SOCKET_H_
