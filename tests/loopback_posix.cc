#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tests/loopback.h"

namespace tarvo::testing {

// POSIX sockets need no start-up; the function exists so that shared test code can call it on
// either system.
void StartSockets() {}

namespace {

SocketHandle ListenOn(const char* ip, std::uint16_t port, bool reuse) {
  const bool v6 = std::strchr(ip, ':') != nullptr;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  const int one = 1;
  // This must come before bind, which is where the option is looked at. It lets a port be bound
  // again while old connections on it are still in TIME_WAIT.
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len;
  bool parsed;
  if (v6) {
    // Without this option a socket on "::" could also take IPv4 connections.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    parsed = inet_pton(AF_INET6, ip, &sa->sin6_addr) == 1;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    parsed = inet_pton(AF_INET, ip, &sa->sin_addr) == 1;
    len = sizeof *sa;
  }
  // The order matters: the address is bound only if its text parsed, and one exit closes the
  // descriptor for all three failures.
  if (!parsed || bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

}  // namespace

SocketHandle Listen(const char* ip, std::uint16_t port) { return ListenOn(ip, port, true); }

SocketHandle ListenExclusive(const char* ip, std::uint16_t port) {
  return ListenOn(ip, port, false);
}

std::uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage storage{};
  socklen_t len = sizeof storage;
  if (getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  // The port lies in a different structure for each family, and in network order in both.
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

SocketHandle BindDatagram(const char* ip, std::uint16_t port, int* os_error) {
  int ignored = 0;
  int& error = os_error != nullptr ? *os_error : ignored;
  error = 0;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return kInvalidSocket;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
    close(fd);
    return kInvalidSocket;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = errno;
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

SocketHandle Accept(SocketHandle listener, std::int32_t timeout_ms) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  int n;
  do {
    // A signal starts the wait again with the full time-out. A negative time-out waits without
    // limit.
    n = poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return kInvalidSocket;
  const int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kInvalidSocket : fd;
}

bool SendBytes(SocketHandle s, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process. send may take only part of the data, so the loop goes on from
    // where it stopped.
    const ssize_t n = send(static_cast<int>(s), p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendUrgentBytes(SocketHandle s, const void* data, std::size_t size) {
  // One send with no retry: a partial send counts as failure. TCP marks only the last byte as
  // urgent.
  return send(static_cast<int>(s), data, size, MSG_OOB | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(size);
}

void SetSmallReceiveBuffer(SocketHandle s) {
  const int size = 4096;
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void SetSmallSendBuffer(SocketHandle s) {
  const int size = 4096;
  // Linux doubles the value it is given, so the buffer is larger than 4096 bytes.
  setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int OpenDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // The count includes the "." and ".." entries and the descriptor opendir itself uses. These are
  // the same in each count, so differences between counts are unaffected.
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

int WakeUpDescriptorCount() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target) == "anon_inode:[eventfd]") {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

void Reset(SocketHandle* s) {
  if (*s == kInvalidSocket) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger l{1, 0};
  setsockopt(static_cast<int>(*s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(static_cast<int>(*s));
  *s = kInvalidSocket;
}

KeepAliveSeen ReadKeepAlive(SocketHandle s) {
  KeepAliveSeen seen;
  const int fd = static_cast<int>(s);
  const auto read = [fd](int level, int name, int* out) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, name, &value, &len) == 0) *out = value;
  };
  read(SOL_SOCKET, SO_KEEPALIVE, &seen.on);
  read(IPPROTO_TCP, TCP_KEEPIDLE, &seen.idle_s);
  read(IPPROTO_TCP, TCP_KEEPINTVL, &seen.interval_s);
  read(IPPROTO_TCP, TCP_KEEPCNT, &seen.probes);
  return seen;
}

SocketHandle FindConnectedSocket(const char* ip, std::uint16_t port) {
  in_addr want{};
  if (inet_pton(AF_INET, ip, &want) != 1) return kInvalidSocket;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return kInvalidSocket;
  SocketHandle found = kInvalidSocket;
  while (const dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET) {
      continue;
    }
    if (peer.sin_addr.s_addr == want.s_addr && ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace tarvo::testing
