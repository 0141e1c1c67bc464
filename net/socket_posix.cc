// Sockets on POSIX. poll() rather than select(): a host with many open files has
// descriptors at or above FD_SETSIZE, which FD_SET would write past. Sends use
// MSG_NOSIGNAL so that a reset connection cannot kill the host with SIGPIPE, and every
// wait retries EINTR with the time that is left.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "net/socket.h"
#include "net/socket_os.h"
#include "platform/interrupt.h"

namespace tarvo {
namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

// FIONBIO switches the mode in one call (fcntl needs two: read the flags, write them).
bool SetNonBlocking(int fd) {
  int value = 1;
  return ioctl(fd, FIONBIO, &value) == 0;
}

// poll()'s wait for `deadline_ms` (UINT64_MAX: none) from now, in its terms. With an
// interrupt that has no wake-up to watch, the wait goes in steps that look at its flag.
int PollTimeout(std::uint64_t deadline_ms, const platform::Interrupt* interrupt) {
  int timeout = -1;
  if (deadline_ms != UINT64_MAX) {
    const std::uint64_t now = MonotonicMs();
    const std::uint64_t left = deadline_ms > now ? deadline_ms - now : 0;
    timeout = left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
  }
  constexpr int kStep = static_cast<int>(platform::kInterruptPollMs);
  if (interrupt != nullptr && interrupt->wake < 0 && (timeout < 0 || timeout > kStep)) {
    timeout = kStep;
  }
  return timeout;
}

// The pollfd of this thread's interrupt, watched beside the sockets of a wait; a
// negative descriptor, which poll() passes over, when there is none.
pollfd InterruptPoll(const platform::Interrupt* interrupt) {
  const int wake = interrupt != nullptr ? static_cast<int>(interrupt->wake) : -1;
  return pollfd{wake, POLLIN, 0};
}

// poll() on one descriptor until `deadline_ms` (UINT64_MAX: no limit), or until this
// thread's interrupt is raised. Returns the revents, 0 on a time-out or an interrupt,
// -1 on an error.
int PollUntil(int fd, short events, std::uint64_t deadline_ms) {
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  for (;;) {
    if (platform::Interrupted()) return 0;
    pollfd p[2] = {pollfd{fd, events, 0}, InterruptPoll(interrupt)};
    const int n = poll(p, interrupt != nullptr ? 2 : 1, PollTimeout(deadline_ms, interrupt));
    if (n > 0) {
      if (p[0].revents != 0) return p[0].revents;
      continue;  // the wake-up: the flag says the rest
    }
    if (n == 0) {
      if (deadline_ms == UINT64_MAX || MonotonicMs() >= deadline_ms) return 0;
      continue;  // woke early: poll's clock and ours may round differently
    }
    if (errno != EINTR) return -1;
  }
}

std::uint64_t DeadlineAfter(std::uint64_t ms) { return MonotonicMs() + ms; }

// The socket address of `address`, IPv4 or IPv6, with its length.
socklen_t ToSockaddr(const StreamAddress& address, sockaddr_storage* storage) {
  std::memset(storage, 0, sizeof *storage);
  if (address.ip.is_ipv6()) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = address.port_be;
    std::memcpy(&sa->sin6_addr, address.ip.bytes.data(), 16);
    return sizeof *sa;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(storage);
  sa->sin_family = AF_INET;
  sa->sin_port = address.port_be;
  std::memcpy(&sa->sin_addr.s_addr, address.ip.bytes.data(), 4);
  return sizeof *sa;
}

// What a connect's wait saw: connected, or failed with the socket's error.
ConnectStep ConnectOutcome(int fd, short revents, int* os_error) {
  // Writable without an error flag means connected; a failed connect raises POLLERR
  // (or POLLHUP), and the socket's error decides then.
  if ((revents & (POLLERR | POLLHUP)) == 0) {
    return (revents & POLLOUT) != 0 ? kConnectDone : kConnectFailed;
  }
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
    *os_error = errno;
    return kConnectFailed;
  }
  if (error != 0) {
    *os_error = error;
    return kConnectFailed;
  }
  return (revents & POLLOUT) != 0 ? kConnectDone : kConnectFailed;
}

}  // namespace

void StartWinsock() {}

bool LookupIpv4(const char* name, std::vector<std::array<std::uint8_t, 4>>* out) {
  // gethostbyname_r: re-entrant, and unlike getaddrinfo it does not re-sort the
  // resolver's answer, which the address filter walks in order.
  hostent host{};
  hostent* result = nullptr;
  int herr = 0;
  std::vector<char> work(2048);
  for (;;) {
    const int rc = gethostbyname_r(name, &host, work.data(), work.size(), &result, &herr);
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr) return false;
    break;
  }
  if (result->h_addrtype != AF_INET || result->h_length != 4) return false;
  out->clear();
  for (char** p = result->h_addr_list; *p != nullptr; ++p) {
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), *p, 4);
    out->push_back(a);
  }
  return true;
}

SocketHandle CreateStreamSocket(IpAddress::Family family, int* os_error) {
  const int domain = family == IpAddress::Family::kIpv6 ? AF_INET6 : AF_INET;
  const int fd = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && os_error != nullptr) *os_error = errno;
  return fd < 0 ? kInvalidSocket : fd;
}

void CloseSocket(SocketHandle* socket) {
  if (*socket != kInvalidSocket) {
    close(Fd(*socket));
    *socket = kInvalidSocket;
  }
}

bool WaitReadable(SocketHandle socket, std::int32_t timeout_ms) {
  const std::uint64_t deadline =
      timeout_ms < 0 ? UINT64_MAX : DeadlineAfter(static_cast<std::uint64_t>(timeout_ms));
  const int revents = PollUntil(Fd(socket), POLLIN, deadline);
  // A closed or reset stream is "readable": the receive that follows reports it.
  return revents > 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int ConnectWithLimit(SocketHandle socket, const StreamAddress& address, std::uint32_t limit_ms,
                     std::uint64_t deadline_ms, bool* timed_out, int* os_error,
                     const WaitNotice* notice) {
  *timed_out = false;
  int ignored = 0;
  int& error_out = os_error != nullptr ? *os_error : ignored;
  error_out = 0;
  const int fd = Fd(socket);
  // Non-blocking from here to the close, as on Windows: every step after the connect
  // is bounded by a wait of its own.
  const ConnectStep step = StartConnect(socket, address, &error_out);
  if (step != kConnectPending) return step == kConnectDone ? 0 : -1;

  const std::uint64_t now = MonotonicMs();
  const int revents = WaitWithNotice(
      now, ConnectWaitEndMs(now, limit_ms, deadline_ms), notice,
      [fd](std::uint64_t until_ms) { return PollUntil(fd, POLLOUT, until_ms); },
      [](int result) { return result == 0; });
  if (revents < 0) {
    error_out = errno;
    return -1;
  }
  if (revents == 0) {
    *timed_out = true;
    return -1;
  }
  return ConnectOutcome(fd, static_cast<short>(revents), &error_out) == kConnectDone ? 0 : -1;
}

ConnectStep StartConnect(SocketHandle socket, const StreamAddress& address, int* os_error) {
  const int fd = Fd(socket);
  if (!SetNonBlocking(fd)) {
    *os_error = errno;
    return kConnectFailed;
  }
  sockaddr_storage sa;
  const socklen_t sa_len = ToSockaddr(address, &sa);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sa_len);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return kConnectDone;
  if (errno == EINPROGRESS) return kConnectPending;
  *os_error = errno;
  return kConnectFailed;
}

bool WaitConnects(const SocketHandle* sockets, std::size_t count, std::uint64_t until_ms,
                  ConnectStep* step, int* os_error, int* wait_error) {
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  // The sockets, then this thread's interrupt (passed over when there is none).
  std::vector<pollfd> polls(count + 1);
  for (;;) {
    if (platform::Interrupted()) return true;  // every connect still pending
    for (std::size_t i = 0; i < count; ++i) polls[i] = pollfd{Fd(sockets[i]), POLLOUT, 0};
    polls[count] = InterruptPoll(interrupt);
    const int n =
        poll(polls.data(), static_cast<nfds_t>(count + 1), PollTimeout(until_ms, interrupt));
    if (n > 0) {
      if (polls[count].revents == 0 || n > 1) break;
      continue;  // the wake-up alone: the flag says the rest
    }
    if (n == 0) {
      if (MonotonicMs() >= until_ms) return true;
      continue;
    }
    if (errno != EINTR) {
      *wait_error = errno;
      return false;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (polls[i].revents == 0) continue;
    step[i] = ConnectOutcome(polls[i].fd, polls[i].revents, &os_error[i]);
  }
  return true;
}

SocketErrorText DescribeSocketError(int os_error) {
  static const struct {
    int error;
    SocketErrorText text;
  } kTable[] = {
      {ECONNREFUSED, {"ECONNREFUSED", "connection refused"}},
      {ECONNRESET, {"ECONNRESET", "connection reset"}},
      {ECONNABORTED, {"ECONNABORTED", "connection aborted"}},
      {ETIMEDOUT, {"ETIMEDOUT", "timed out"}},
      {ENETUNREACH, {"ENETUNREACH", "network unreachable"}},
      {EHOSTUNREACH, {"EHOSTUNREACH", "host unreachable"}},
      {ENETDOWN, {"ENETDOWN", "network down"}},
      {EADDRNOTAVAIL, {"EADDRNOTAVAIL", "address not available"}},
      {EADDRINUSE, {"EADDRINUSE", "address in use"}},
      {EAFNOSUPPORT, {"EAFNOSUPPORT", "address family not supported"}},
      {EACCES, {"EACCES", "permission denied"}},
      {EPERM, {"EPERM", "operation not permitted"}},
      {EMFILE, {"EMFILE", "too many open files"}},
      {ENFILE, {"ENFILE", "too many open files in the system"}},
      {ENOBUFS, {"ENOBUFS", "no buffer space"}},
      {ENOMEM, {"ENOMEM", "out of memory"}},
      {EPIPE, {"EPIPE", "broken pipe"}},
      {EINVAL, {"EINVAL", "invalid argument"}},
  };
  for (const auto& row : kTable) {
    if (row.error == os_error) return row.text;
  }
  return {"error", ""};
}

bool SendAll(SocketHandle socket, const std::uint8_t* data, std::size_t size,
             std::uint64_t deadline_ms) {
  const int fd = Fd(socket);
  std::size_t offset = 0;
  while (offset < size) {
    const ssize_t n = send(fd, data + offset, size - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const int revents = PollUntil(fd, POLLOUT, deadline_ms);
    if (revents <= 0 || (revents & (POLLERR | POLLHUP)) != 0) return false;
  }
  return true;
}

SocketHandle OpenWakeUp() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? kInvalidSocket : fd;
}

void SignalWakeUp(SocketHandle wake) {
  const std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then it is readable already.
  ssize_t n;
  do {
    n = write(Fd(wake), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

void DrainWakeUp(SocketHandle wake) {
  std::uint64_t count = 0;
  ssize_t n;
  do {
    n = read(Fd(wake), &count, sizeof count);
  } while (n < 0 && errno == EINTR);
}

void CloseWakeUp(SocketHandle* wake) { CloseSocket(wake); }

void PauseUnlessInterrupted(std::uint32_t ms) {
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  const std::uint64_t deadline = DeadlineAfter(ms);
  for (;;) {
    if (platform::Interrupted()) return;
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline) return;
    pollfd p = InterruptPoll(interrupt);
    // poll() with no descriptor to watch is a sleep.
    const int n = poll(&p, p.fd >= 0 ? 1 : 0, PollTimeout(deadline, interrupt));
    if (n < 0 && errno != EINTR) return;
  }
}

bool SetKeepAlive(SocketHandle socket, std::uint32_t idle_s, std::uint32_t interval_s,
                  std::uint32_t count) {
  const int fd = Fd(socket);
  const int on = 1;
  const int idle = static_cast<int>(idle_s);
  const int interval = static_cast<int>(interval_s);
  const int probes = static_cast<int>(count);
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

int WaitAnyReadable(const SocketHandle* sockets, std::size_t count, std::int32_t timeout_ms) {
  constexpr std::size_t kMost = 8;
  if (count > kMost) count = kMost;
  const std::uint64_t deadline =
      timeout_ms < 0 ? UINT64_MAX : DeadlineAfter(static_cast<std::uint64_t>(timeout_ms));
  const platform::Interrupt* const interrupt = platform::CurrentInterrupt();
  pollfd p[kMost + 1];
  for (;;) {
    if (platform::Interrupted()) return -1;
    // poll() passes over a negative descriptor: an invalid socket is never ready.
    for (std::size_t i = 0; i < count; ++i) p[i] = pollfd{Fd(sockets[i]), POLLIN, 0};
    p[count] = InterruptPoll(interrupt);
    const int n = poll(p, static_cast<nfds_t>(count + 1), PollTimeout(deadline, interrupt));
    if (n > 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return static_cast<int>(i);
      }
      continue;  // the wake-up: the flag says the rest
    }
    if (n == 0) {
      if (deadline == UINT64_MAX || MonotonicMs() >= deadline) return -1;
      continue;
    }
    if (errno != EINTR) return -1;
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
  for (;;) {
    if (platform::Interrupted()) return ConnectBesideOutcome::kTimedOut;
    pollfd p[3] = {pollfd{Fd(socket), POLLOUT, 0}, pollfd{Fd(watched), POLLIN, 0},
                   InterruptPoll(interrupt)};
    const int n = poll(p, 3, PollTimeout(end, interrupt));
    if (n > 0) {
      if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        return ConnectBesideOutcome::kWatchedReady;
      }
      if (p[0].revents != 0) {
        return ConnectOutcome(Fd(socket), p[0].revents, &error_out) == kConnectDone
                   ? ConnectBesideOutcome::kConnected
                   : ConnectBesideOutcome::kFailed;
      }
      continue;  // the wake-up: the flag says the rest
    }
    if (n == 0) {
      if (MonotonicMs() >= end) return ConnectBesideOutcome::kTimedOut;
      continue;
    }
    if (errno != EINTR) {
      error_out = errno;
      return ConnectBesideOutcome::kFailed;
    }
  }
}

long ReceiveSome(SocketHandle socket, std::uint8_t* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = recv(Fd(socket), buffer, capacity, MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kReceiveNothingReady;
    if (errno != EINTR) return -1;
  }
}

}  // namespace tarvo
