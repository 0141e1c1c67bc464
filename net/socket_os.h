// What the socket operations need from each operating system beyond socket.h; private
// to net/ and the tests.
#ifndef TARVO_NET_SOCKET_OS_H_
#define TARVO_NET_SOCKET_OS_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/socket.h"

namespace tarvo {

// Looks `name` up as an IPv4 host, keeping the resolver's order: each address as its
// four bytes a.b.c.d. False when the lookup fails. Thread-safe; blocks for as long as
// the resolver takes.
bool LookupIpv4(const char* name, std::vector<std::array<std::uint8_t, 4>>* out);

// Looks `name` up as an IPv6 host (getaddrinfo, AF_INET6, stream sockets), in the
// order the system gives: each address as its sixteen bytes, duplicates dropped. False
// when the lookup fails or has no IPv6 address. Thread-safe; blocks for as long as
// the resolver takes.
bool LookupIpv6(const char* name, std::vector<std::array<std::uint8_t, 16>>* out);

// The addresses ResolveServer connects to, from `answers` (IPv4 ones first, then
// IPv6): of each family the first that passes the filter, IPv6 first, writing one
// "addr TEXT not good...\n" line for each rejected one before it; when none of either
// family passes, the first IPv4 answer (else the first IPv6 one) alone. Empty for no
// answers.
std::vector<IpAddress> ChooseServerAddresses(const std::vector<IpAddress>& answers);

// The steps of a connect that ConnectFirst races, one socket at a time. StartConnect
// makes `socket` non-blocking and starts its connect to `address`: kConnectDone when
// it connected at once, kConnectPending when under way, kConnectFailed with *os_error.
enum ConnectStep { kConnectDone, kConnectPending, kConnectFailed };
ConnectStep StartConnect(SocketHandle socket, const StreamAddress& address, int* os_error);

// Waits until one of the `count` pending connects of `sockets` has ended, or
// `until_ms` (MonotonicMs). Sets step[i] for each socket whose connect ended
// (kConnectDone, or kConnectFailed with os_error[i]) and leaves the others as
// kConnectPending. Returns false when the wait itself failed (*wait_error set).
bool WaitConnects(const SocketHandle* sockets, std::size_t count, std::uint64_t until_ms,
                  ConnectStep* step, int* os_error, int* wait_error);

// The moment a connect wait ends: limit_ms / 1000 + 1 whole seconds from `now_ms`,
// or `deadline_ms` when that comes first.
inline std::uint64_t ConnectWaitEndMs(std::uint64_t now_ms, std::uint32_t limit_ms,
                                      std::uint64_t deadline_ms) {
  const std::uint64_t end = now_ms + (std::uint64_t{limit_ms} / 1000u + 1u) * 1000u;
  return end < deadline_ms ? end : deadline_ms;
}

// A connect's wait until `end_ms` with `wait(until_ms)`: with a `notice` whose time
// comes first, the wait stops there, and when `expired(result)` says it ended by time,
// the notice is told and the wait goes on to `end_ms`.
template <typename WaitFn, typename ExpiredFn>
auto WaitWithNotice(std::uint64_t now_ms, std::uint64_t end_ms, const WaitNotice* notice,
                    WaitFn wait, ExpiredFn expired) -> decltype(wait(end_ms)) {
  if (notice != nullptr && now_ms + notice->after_ms < end_ms) {
    const auto result = wait(now_ms + notice->after_ms);
    if (!expired(result)) return result;
    notice->notify(notice->context);
  }
  return wait(end_ms);
}

inline std::uint16_t HostToNetwork16(std::uint16_t v) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(v >> 8),
                                 static_cast<std::uint8_t>(v)};
  std::uint16_t out;
  std::memcpy(&out, bytes, 2);
  return out;
}

inline std::uint32_t AddressToNetwork(const std::array<std::uint8_t, 4>& a) {
  std::uint32_t out;
  std::memcpy(&out, a.data(), 4);
  return out;
}

}  // namespace tarvo

#endif  // TARVO_NET_SOCKET_OS_H_
