// The socket operations of the call engine, over IPv4 and IPv6 TCP sockets: name
// lookup of both families with the address filter, a connect bounded by a time limit
// (and a race of connects to the addresses of both families), waits for data, sends
// bounded by the time left, and Winsock's start-up on Windows. One implementation per
// operating system (socket_posix.cc, socket_windows.cc) beside the common parts
// (lookup.cc, connect_race.cc); none keeps state of its own, apart from the lookups in
// flight that calls share, and all may be used from many threads at once.
#ifndef TARVO_NET_SOCKET_H_
#define TARVO_NET_SOCKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/address.h"
#include "platform/clock.h"

namespace tarvo {

// A socket handle; kInvalidSocket marks one that is not open.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kInvalidSocket = -1;

// The clock of every deadline below (platform/clock.h).
using platform::MonotonicMs;

// Starts Windows Sockets 1.1 and writes "Initialized Winsock\n" when that succeeds;
// arranges for the clean-up at unload either way. Nothing to do on POSIX.
void StartWinsock();

// Whether `name` is a dotted-quad address, which ResolveServer takes as it is, without
// a lookup.
bool IsDottedQuad(const char* name);

// What a lookup found, for the call's trace and its last-error text, and the addresses
// to connect to.
struct ResolveReport {
  bool numeric = false;    // an address written out: no lookup was made
  bool malformed = false;  // a text that looks like an address and is none: no lookup either
  bool answered = false;   // else the resolver was asked and answered in time (possibly failing)
  bool found = false;     // with addresses
  std::vector<IpAddress> answers;  // the IPv4 answers in the resolver's order, then the IPv6 ones
  // The addresses to connect to, in the order to try them; the first is ResolveServer's
  // *out. One when the answers hold one family; with both, the one of each family the
  // filter takes, IPv6 first. Empty when there is no address.
  std::vector<StreamAddress> candidates;
};

// The IPv4 rule of AddressFilterRule (address.h) for a.b.c.d.
const char* AddressFilterRule(const std::array<std::uint8_t, 4>& address);

// Fills `out` with the port (host byte order in, network order out) and the address of
// `name` to connect to first. Each family's answers are walked in the resolver's order
// and the first that passes the filter (AddressFilterRule) is taken; each rejected one
// before it gets the line "addr TEXT not good...\n" on standard output (TEXT as
// IpText writes it). When no answer of either family passes, the first IPv4 answer is
// taken (the first IPv6 one when there is no IPv4 answer). A null name, a failed
// lookup, one that has not answered by `deadline_ms` (on the MonotonicMs clock;
// UINT64_MAX: no limit), a malformed address text, 0.0.0.0 or :: leave no address (the
// address unspecified). An address written out (ParseServerText) is its own answer and
// never reaches the resolver. A name is looked up for both families at once (the
// lookups of one name in flight are shared by the calls that ask for it); once one
// family has answered with addresses, the other is waited for only kResolutionDelayMs
// more. Thread-safe; the IPv4 answers keep the resolver's order. `report`, when not
// null, receives what the lookup found (not for a null name).
void ResolveServer(const char* name, std::uint16_t port, StreamAddress* out,
                   std::uint64_t deadline_ms = UINT64_MAX, ResolveReport* report = nullptr);

// How long a lookup waits for the second family once the first has given addresses:
// a name server that drops the queries for one family must not fail the call.
inline constexpr std::uint64_t kResolutionDelayMs = 50;

// As ResolveServer for a proxy, which lives on a private address as often as not:
// IPv4 only, and the first answer is taken, without the filter and without its lines.
void ResolveProxyHost(const char* name, std::uint16_t port, StreamAddress* out,
                      std::uint64_t deadline_ms, ResolveReport* report);

// Creates a stream socket of `family` (IPv4 for any other); kInvalidSocket when that
// fails. `os_error`, when not null, receives the system's error number then.
SocketHandle CreateStreamSocket(IpAddress::Family family = IpAddress::Family::kIpv4,
                                int* os_error = nullptr);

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

// One connect of ConnectFirst, for the trace and the last-error text.
struct ConnectAttempt {
  enum class Outcome {
    kConnected,  // the winner
    kFailed,     // refused or unreachable (os_error says why); no_socket: no socket was made
    kTimedOut,   // still waiting when the connect wait ended
    kAbandoned,  // still waiting when another attempt connected; closed
  };
  StreamAddress address;
  Outcome outcome = Outcome::kFailed;
  bool no_socket = false;
  int os_error = 0;
  std::uint64_t started_ms = 0;  // after the first attempt started
  std::uint64_t ms = 0;          // from its start to its end
};

// Connects to the first of `addresses` (at least one) to answer, racing them: the
// first attempt starts at once, each next one when the one before it has waited
// kNextAttemptDelayMs or as soon as every attempt under way has failed; the first
// connection made wins and every other attempt is closed. All of it within one connect
// wait of ConnectWithLimit (limit_ms / 1000 + 1 seconds, never past `deadline_ms`).
// Returns the connected socket (non-blocking, as ConnectWithLimit leaves it) with
// *winner its index in `addresses`, or kInvalidSocket when none connected.
// `attempts` receives one row per attempt started, in the order started. `notice` as
// for ConnectWithLimit.
inline constexpr std::uint64_t kNextAttemptDelayMs = 250;
SocketHandle ConnectFirst(const std::vector<StreamAddress>& addresses, std::uint32_t limit_ms,
                          std::uint64_t deadline_ms, std::size_t* winner,
                          std::vector<ConnectAttempt>* attempts,
                          const WaitNotice* notice = nullptr);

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

// A wake-up for a thread's interrupt (platform/interrupt.h): a handle the socket waits
// watch beside their sockets, which another thread makes readable. An eventfd on Linux,
// a datagram socket that sends to itself on loopback on Windows. OpenWakeUp gives
// kInvalidSocket when none can be made; SignalWakeUp may be called from any thread, and
// from several at once; DrainWakeUp reads it back to not readable.
SocketHandle OpenWakeUp();
void SignalWakeUp(SocketHandle wake);
void DrainWakeUp(SocketHandle wake);
void CloseWakeUp(SocketHandle* wake);

// Waits `ms` milliseconds, or less when this thread's interrupt is raised first.
void PauseUnlessInterrupted(std::uint32_t ms);

// Keep-alive probes on a connected socket: once it has been quiet for `idle_s`
// seconds, a probe every `interval_s` seconds, and after `count` unanswered ones the
// connection fails (its next wait reads as ready, its next receive as an error). The
// probes keep a middlebox's state of the connection fresh while it is idle. On
// Windows the probe count is taken where the system has the option (Windows 10 1703
// and later); before that the system sends its own count (10). True when the system
// took the idle time and the interval.
bool SetKeepAlive(SocketHandle socket, std::uint32_t idle_s, std::uint32_t interval_s,
                  std::uint32_t count);

// Waits until one of `sockets` (1 to 8; kInvalidSocket entries are passed over) has
// data to read or has reached the end of its stream, for up to `timeout_ms` (negative:
// without limit), or until this thread's interrupt is raised. The index of the first
// such socket; -1 on a time-out, an interrupt or an error.
int WaitAnyReadable(const SocketHandle* sockets, std::size_t count, std::int32_t timeout_ms);

// Starts connecting `socket` to `address` (leaving it non-blocking, as
// ConnectWithLimit does) and waits, within the same connect wait as ConnectWithLimit,
// until the connect ends or `watched` has data to read or has reached its end,
// whichever comes first (the watched socket when both, unless the connect was made
// at once). kWatchedReady leaves the connect under way: the caller closes the socket
// or gives up on it. `os_error`, when not null, receives the system's error number
// for kFailed.
enum class ConnectBesideOutcome { kConnected, kFailed, kTimedOut, kWatchedReady };
ConnectBesideOutcome ConnectBeside(SocketHandle socket, const StreamAddress& address,
                                   std::uint32_t limit_ms, std::uint64_t deadline_ms,
                                   SocketHandle watched, int* os_error = nullptr);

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

#endif  // TARVO_NET_SOCKET_H_
