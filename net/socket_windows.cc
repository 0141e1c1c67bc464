// Sockets on Windows (Winsock 1.1 calls, available on every Windows the DLL runs on,
// and getaddrinfo with sockaddr_in6 for IPv6, which ws2_32 has since Windows XP).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h: tcp_keepalive and SIO_KEEPALIVE_VALS.
#include <mstcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/socket_os.h"
#include "platform/interrupt.h"

namespace tarvo {
namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

bool SetNonBlocking(SOCKET s) {
  u_long mode = 1;
  // FIONBIO is an unsigned constant that ioctlsocket takes as a long.
  return ioctlsocket(s, static_cast<long>(FIONBIO), &mode) == 0;
}

void CleanupWinsock() { WSACleanup(); }

// What a wait watches. The exception set reports urgent (out-of-band) data as well as
// a failed connect, so only the connect's wait watches it: a wait for data that woke
// on an urgent byte would wake again at once, since the receive that follows leaves
// the byte where it is. A reset or a close shows in the read set.
enum class Wait { kRead, kWrite, kConnect };

// select() on one socket until `deadline_ms`; kYes when it is ready in the read or
// write set asked for (and, for a connect, not also in the exception set). Winsock's
// fd_set is an array of handles, so one socket always fits.
enum class Ready { kYes, kYesAndException, kException, kTimeout, kError };
// select()'s wait until `deadline_ms` (UINT64_MAX: none) in *tv; null for none. With
// an interrupt that has no wake-up to watch, the wait goes in steps that look at its
// flag.
timeval* SelectTimeout(std::uint64_t deadline_ms, const platform::Interrupt* interrupt,
                       timeval* tv) {
  std::uint64_t wait = UINT64_MAX;
  if (deadline_ms != UINT64_MAX) {
    const std::uint64_t now = MonotonicMs();
    wait = deadline_ms > now ? deadline_ms - now : 0;
  }
  if (interrupt != nullptr && interrupt->wake == -1 && wait > platform::kInterruptPollMs) {
    wait = platform::kInterruptPollMs;
  }
  if (wait == UINT64_MAX) return nullptr;
  const std::uint64_t capped = wait > 0x7FFFFFFFu ? 0x7FFFFFFFu : wait;
  tv->tv_sec = static_cast<long>(capped / 1000u);
  tv->tv_usec = static_cast<long>((capped % 1000u) * 1000u);
  return tv;
}

// Adds this thread's interrupt's wake-up, if any, to `read_set`; true when it did.
bool SetInterrupt(const platform::Interrupt* interrupt, fd_set* read_set) {
  if (interrupt == nullptr || interrupt->wake == -1) return false;
  FD_SET(static_cast<SOCKET>(interrupt->wake), read_set);
  return true;
}

Ready SelectUntil(SOCKET s, Wait wait, std::uint64_t deadline_ms) {
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  for (;;) {
    if (platform::Interrupted()) return Ready::kTimeout;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set except;
    FD_ZERO(&except);
    FD_SET(s, &except);
    fd_set* const except_set = wait == Wait::kConnect ? &except : nullptr;
    // The wake-up goes into the read set, beside the socket of a read.
    fd_set wake;
    FD_ZERO(&wake);
    fd_set* const read_set = wait == Wait::kRead ? &set : &wake;
    const bool watches_wake = SetInterrupt(interrupt, read_set);
    timeval tv{};
    timeval* const ptv = SelectTimeout(deadline_ms, interrupt, &tv);
    const int n = wait == Wait::kRead
                      ? select(0, &set, nullptr, nullptr, ptv)
                      : select(0, watches_wake ? &wake : nullptr, &set, except_set, ptv);
    if (n == SOCKET_ERROR) return Ready::kError;
    if (n > 0) {
      const bool woken = watches_wake && FD_ISSET(static_cast<SOCKET>(interrupt->wake), read_set);
      const bool socket_seen =
          FD_ISSET(s, &set) != 0 || (except_set != nullptr && FD_ISSET(s, except_set) != 0);
      if (woken && !socket_seen) continue;  // the wake-up alone: the flag says the rest
      const bool ready = FD_ISSET(s, &set) != 0;
      if (except_set == nullptr || !FD_ISSET(s, except_set)) {
        return ready ? Ready::kYes : Ready::kError;
      }
      return ready ? Ready::kYesAndException : Ready::kException;
    }
    if (deadline_ms == UINT64_MAX || MonotonicMs() >= deadline_ms) return Ready::kTimeout;
  }
}

// The socket address of `address`, IPv4 or IPv6, with its length.
int ToSockaddr(const StreamAddress& address, sockaddr_storage* storage) {
  std::memset(storage, 0, sizeof *storage);
  if (address.ip.is_ipv6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = address.port_be;
    std::memcpy(&sa->sin6_addr, address.ip.bytes.data(), 16);
    return static_cast<int>(sizeof *sa);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(storage);
  sa->sin_family = AF_INET;
  sa->sin_port = address.port_be;
  std::memcpy(&sa->sin_addr.s_addr, address.ip.bytes.data(), 4);
  return static_cast<int>(sizeof *sa);
}

}  // namespace

void StartWinsock() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) == 0) std::printf("Initialized Winsock\n");
  std::atexit(CleanupWinsock);
}

bool LookupIpv4(const char* name, std::vector<std::array<std::uint8_t, 4>>* out) {
  // Winsock keeps gethostbyname's result per thread, so concurrent calls are safe.
  const hostent* host = gethostbyname(name);
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) return false;
  out->clear();
  for (char** p = host->h_addr_list; *p != nullptr; ++p) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), *p, 4);
    out->push_back(a);
  }
  return true;
}

SocketHandle CreateStreamSocket(IpAddress::Family family, int* os_error) {
  const SOCKET s = socket(family == IpAddress::Family::kIpv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET && os_error != nullptr) *os_error = WSAGetLastError();
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

void CloseSocket(SocketHandle* socket) {
  if (*socket != kInvalidSocket) {
    closesocket(Sock(*socket));
    *socket = kInvalidSocket;
  }
}

bool WaitReadable(SocketHandle socket, std::int32_t timeout_ms) {
  const std::uint64_t deadline =
      timeout_ms < 0 ? UINT64_MAX : MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  // A reset or closed connection is "readable": the receive that follows reports it.
  return SelectUntil(Sock(socket), Wait::kRead, deadline) == Ready::kYes;
}

int ConnectWithLimit(SocketHandle socket, const StreamAddress& address, std::uint32_t limit_ms,
                     std::uint64_t deadline_ms, bool* timed_out, int* os_error,
                     const WaitNotice* notice) {
  *timed_out = false;
  int ignored = 0;
  int& error_out = os_error != nullptr ? *os_error : ignored;
  error_out = 0;
  const SOCKET s = Sock(socket);
  // Non-blocking from here to the close: the connect, the sends and the receives are
  // each bounded by a wait, and each mode switch would be one more Winsock call.
  const ConnectStep step = StartConnect(socket, address, &error_out);
  if (step != kConnectPending) return step == kConnectDone ? 0 : -1;

  const std::uint64_t now = MonotonicMs();
  const Ready r = WaitWithNotice(
      now, ConnectWaitEndMs(now, limit_ms, deadline_ms), notice,
      [s](std::uint64_t until_ms) { return SelectUntil(s, Wait::kConnect, until_ms); },
      [](Ready result) { return result == Ready::kTimeout; });
  if (r == Ready::kTimeout) {
    *timed_out = true;
    return -1;
  }
  // Writable alone means connected. A refused connect shows only in the exception
  // set; writable with an exception (an urgent byte that came in at once would do
  // it) leaves the socket's error to decide.
  if (r == Ready::kYes) return 0;
  // A refused connect: the socket's error says why.
  int error = 0;
  int len = sizeof error;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
    error_out = WSAGetLastError();
    return -1;
  }
  if (r != Ready::kYesAndException) {
    error_out = error;
    return -1;
  }
  if (error != 0) {
    error_out = error;
    return -1;
  }
  return 0;
}

ConnectStep StartConnect(SocketHandle socket, const StreamAddress& address, int* os_error) {
  const SOCKET s = Sock(socket);
  if (!SetNonBlocking(s)) {
    *os_error = WSAGetLastError();
    return kConnectFailed;
  }
  sockaddr_storage sa;
  const int sa_len = ToSockaddr(address, &sa);
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sa_len) == 0) return kConnectDone;
  const int err = WSAGetLastError();
  if (err == WSAEINPROGRESS || err == WSAEWOULDBLOCK) return kConnectPending;
  *os_error = err;
  return kConnectFailed;
}

bool WaitConnects(const SocketHandle* sockets, std::size_t count, std::uint64_t until_ms,
                  ConnectStep* step, int* os_error, int* wait_error) {
  // Winsock's fd_set holds FD_SETSIZE (64) handles; a race has a handful.
  if (count > FD_SETSIZE) count = FD_SETSIZE;
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  for (;;) {
    if (platform::Interrupted()) return true;  // every connect still pending
    fd_set writable;
    fd_set except;
    fd_set wake;
    FD_ZERO(&writable);
    FD_ZERO(&except);
    FD_ZERO(&wake);
    for (std::size_t i = 0; i < count; ++i) {
      FD_SET(Sock(sockets[i]), &writable);
      FD_SET(Sock(sockets[i]), &except);
    }
    const bool watches_wake = SetInterrupt(interrupt, &wake);
    timeval tv{};
    const int n = select(0, watches_wake ? &wake : nullptr, &writable, &except,
                         SelectTimeout(until_ms, interrupt, &tv));
    if (n == SOCKET_ERROR) {
      *wait_error = WSAGetLastError();
      return false;
    }
    if (n == 0) {
      if (MonotonicMs() >= until_ms) return true;
      continue;
    }
    if (watches_wake && n == 1 && FD_ISSET(static_cast<SOCKET>(interrupt->wake), &wake)) {
      continue;  // the wake-up alone: the flag says the rest
    }
    for (std::size_t i = 0; i < count; ++i) {
      const SOCKET s = Sock(sockets[i]);
      const bool is_writable = FD_ISSET(s, &writable) != 0;
      const bool is_except = FD_ISSET(s, &except) != 0;
      if (!is_writable && !is_except) continue;
      if (is_writable && !is_except) {
        step[i] = kConnectDone;
        continue;
      }
      // A refused connect shows only in the exception set; the socket's error says why.
      int error = 0;
      int len = sizeof error;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
        os_error[i] = WSAGetLastError();
        step[i] = kConnectFailed;
      } else if (error != 0 || !is_writable) {
        os_error[i] = error;
        step[i] = kConnectFailed;
      } else {
        step[i] = kConnectDone;
      }
    }
    return true;
  }
}

SocketErrorText DescribeSocketError(int os_error) {
  static const struct {
    int error;
    SocketErrorText text;
  } kTable[] = {
      {WSAECONNREFUSED, {"WSAECONNREFUSED", "connection refused"}},
      {WSAECONNRESET, {"WSAECONNRESET", "connection reset"}},
      {WSAECONNABORTED, {"WSAECONNABORTED", "connection aborted"}},
      {WSAETIMEDOUT, {"WSAETIMEDOUT", "timed out"}},
      {WSAENETUNREACH, {"WSAENETUNREACH", "network unreachable"}},
      {WSAEHOSTUNREACH, {"WSAEHOSTUNREACH", "host unreachable"}},
      {WSAENETDOWN, {"WSAENETDOWN", "network down"}},
      {WSAEADDRNOTAVAIL, {"WSAEADDRNOTAVAIL", "address not available"}},
      {WSAEADDRINUSE, {"WSAEADDRINUSE", "address in use"}},
      {WSAEAFNOSUPPORT, {"WSAEAFNOSUPPORT", "address family not supported"}},
      {WSAEACCES, {"WSAEACCES", "permission denied"}},
      {WSAEMFILE, {"WSAEMFILE", "too many open sockets"}},
      {WSAENOBUFS, {"WSAENOBUFS", "no buffer space"}},
      {WSAEINVAL, {"WSAEINVAL", "invalid argument"}},
      {WSANOTINITIALISED, {"WSANOTINITIALISED", "Winsock not started"}},
  };
  for (const auto& row : kTable) {
    if (row.error == os_error) return row.text;
  }
  return {"error", ""};
}

bool SendAll(SocketHandle socket, const std::uint8_t* data, std::size_t size,
             std::uint64_t deadline_ms) {
  const SOCKET s = Sock(socket);
  std::size_t offset = 0;
  while (offset < size) {
    // Tried first; a wait only when the socket's buffer is full.
    const std::size_t chunk = size - offset > 0x40000000u ? 0x40000000u : size - offset;
    const int n = send(s, reinterpret_cast<const char*>(data + offset), static_cast<int>(chunk), 0);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK ||
        SelectUntil(s, Wait::kWrite, deadline_ms) != Ready::kYes) {
      return false;
    }
  }
  return true;
}

SocketHandle OpenWakeUp() {
  // A datagram socket bound to a loopback port of its own and connected to it: what
  // it sends to itself makes it readable, and select() watches it as any socket.
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  int len = sizeof sa;
  if (bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || !SetNonBlocking(s)) {
    closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

void SignalWakeUp(SocketHandle wake) {
  const char one = 1;
  send(Sock(wake), &one, 1, 0);
}

void DrainWakeUp(SocketHandle wake) {
  char bytes[16];
  while (recv(Sock(wake), bytes, sizeof bytes, 0) > 0) {
  }
}

void CloseWakeUp(SocketHandle* wake) { CloseSocket(wake); }

void PauseUnlessInterrupted(std::uint32_t ms) {
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  const std::uint64_t deadline = MonotonicMs() + ms;
  for (;;) {
    if (platform::Interrupted()) return;
    if (MonotonicMs() >= deadline) return;
    fd_set wake;
    FD_ZERO(&wake);
    timeval tv{};
    timeval* const ptv = SelectTimeout(deadline, interrupt, &tv);
    if (!SetInterrupt(interrupt, &wake)) {
      // select() with no socket fails on Windows: a plain sleep, in the same steps.
      const std::uint64_t wait = static_cast<std::uint64_t>(ptv->tv_sec) * 1000u +
                                 static_cast<std::uint64_t>(ptv->tv_usec) / 1000u;
      Sleep(static_cast<DWORD>(wait));
      continue;
    }
    if (select(0, &wake, nullptr, nullptr, ptv) == SOCKET_ERROR) return;
  }
}

bool SetKeepAlive(SocketHandle socket, std::uint32_t idle_s, std::uint32_t interval_s,
                  std::uint32_t count) {
  const SOCKET s = Sock(socket);
  // One control call turns the probes on with the idle time and the interval (in
  // milliseconds), on every Windows the DLL runs on.
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = idle_s * 1000u;
  values.keepaliveinterval = interval_s * 1000u;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr) != 0) {
    return false;
  }
  // TCP_KEEPCNT of ws2ipdef.h (not in every SDK's headers); a system without it refuses
  // it and keeps its own count.
  constexpr int kTcpKeepCount = 16;
  const DWORD probes = count;
  setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
  return true;
}

int WaitAnyReadable(const SocketHandle* sockets, std::size_t count, std::int32_t timeout_ms) {
  constexpr std::size_t kMost = 8;
  if (count > kMost) count = kMost;
  const std::uint64_t deadline =
      timeout_ms < 0 ? UINT64_MAX : MonotonicMs() + static_cast<std::uint64_t>(timeout_ms);
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  for (;;) {
    if (platform::Interrupted()) return -1;
    fd_set set;
    FD_ZERO(&set);
    bool any = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (sockets[i] == kInvalidSocket) continue;
      FD_SET(Sock(sockets[i]), &set);
      any = true;
    }
    const bool watches_wake = SetInterrupt(interrupt, &set);
    timeval tv{};
    timeval* const ptv = SelectTimeout(deadline, interrupt, &tv);
    if (!any && !watches_wake) {
      // select() with no socket fails on Windows: nothing can become ready.
      if (ptv == nullptr) return -1;
      Sleep(static_cast<DWORD>(tv.tv_sec * 1000 + tv.tv_usec / 1000));
    } else {
      const int n = select(0, &set, nullptr, nullptr, ptv);
      if (n == SOCKET_ERROR) return -1;
      if (n > 0) {
        for (std::size_t i = 0; i < count; ++i) {
          if (sockets[i] != kInvalidSocket && FD_ISSET(Sock(sockets[i]), &set)) {
            return static_cast<int>(i);
          }
        }
        continue;  // the wake-up alone: the flag says the rest
      }
    }
    if (deadline == UINT64_MAX || MonotonicMs() >= deadline) return -1;
  }
}

ConnectBesideOutcome ConnectBeside(SocketHandle socket, const StreamAddress& address,
                                   std::uint32_t limit_ms, std::uint64_t deadline_ms,
                                   SocketHandle watched, int* os_error) {
  int ignored = 0;
  int& error_out = os_error != nullptr ? *os_error : ignored;
  error_out = 0;
  const ConnectStep started = StartConnect(socket, address, &error_out);
  if (started == kConnectDone) return ConnectBesideOutcome::kConnected;
  if (started == kConnectFailed) return ConnectBesideOutcome::kFailed;
  const std::uint64_t end = ConnectWaitEndMs(MonotonicMs(), limit_ms, deadline_ms);
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  const SOCKET s = Sock(socket);
  const SOCKET w = Sock(watched);
  for (;;) {
    if (platform::Interrupted()) return ConnectBesideOutcome::kTimedOut;
    fd_set readable;
    fd_set writable;
    fd_set except;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&except);
    FD_SET(w, &readable);
    FD_SET(s, &writable);
    FD_SET(s, &except);
    SetInterrupt(interrupt, &readable);
    timeval tv{};
    const int n = select(0, &readable, &writable, &except, SelectTimeout(end, interrupt, &tv));
    if (n == SOCKET_ERROR) {
      error_out = WSAGetLastError();
      return ConnectBesideOutcome::kFailed;
    }
    if (n > 0) {
      if (FD_ISSET(w, &readable)) return ConnectBesideOutcome::kWatchedReady;
      const bool is_writable = FD_ISSET(s, &writable) != 0;
      const bool is_except = FD_ISSET(s, &except) != 0;
      if (is_writable && !is_except) return ConnectBesideOutcome::kConnected;
      if (is_except) {
        // A refused connect shows only in the exception set; the socket's error says why.
        int error = 0;
        int len = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0) {
          error_out = WSAGetLastError();
          return ConnectBesideOutcome::kFailed;
        }
        if (error != 0 || !is_writable) {
          error_out = error;
          return ConnectBesideOutcome::kFailed;
        }
        return ConnectBesideOutcome::kConnected;
      }
      continue;  // the wake-up alone: the flag says the rest
    }
    if (MonotonicMs() >= end) return ConnectBesideOutcome::kTimedOut;
  }
}

long ReceiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity) {
  const int cap = capacity > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(capacity);
  const int n = recv(Sock(socket), reinterpret_cast<char*>(buffer), cap, 0);
  if (n != SOCKET_ERROR) return static_cast<long>(n);
  return WSAGetLastError() == WSAEWOULDBLOCK ? kReceiveNothingReady : -1;
}

}  // namespace tarvo
