#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "tests/loopback.h"

namespace tarvo::testing {

void StartSockets() {
  static std::once_flag once;
  // call_once makes concurrent first calls wait until start-up is finished. No WSACleanup follows,
  // so Winsock stays up until the process ends.
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

namespace {

SocketHandle ListenOn(const char* ip, std::uint16_t port, bool reuse) {
  // socket() fails until WSAStartup has run, so this comes before anything else.
  StartSockets();
  IpAddress address;
  // Only text that parses as an address is accepted; any other kind ends here, before a socket
  // exists that would need closing.
  if (ParseServerText(ip, &address) != ServerTextKind::kAddress) return kInvalidSocket;
  const bool v6 = address.is_ipv6();
  const SOCKET s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  const BOOL one = TRUE;
  // Without SO_EXCLUSIVEADDRUSE, Windows lets a socket with SO_REUSEADDR take the
  // address over.
  setsockopt(s, SOL_SOCKET, reuse ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE,
             reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage storage{};
  int len;
  // IPV6_V6ONLY is not set here because Windows has it on by default.
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    // The bytes are copied unconverted, since they are already in network order; only the port
    // needs htons. An IPv4 address uses the first 4 bytes.
    std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
    len = sizeof *sa;
  }
  // Either failure, such as an address already held exclusively, closes the socket, so the caller
  // gets no handle to clean up.
  if (bind(s, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(s, 64) != 0) {
    closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

}  // namespace

SocketHandle Listen(const char* ip, std::uint16_t port) { return ListenOn(ip, port, true); }

SocketHandle ListenExclusive(const char* ip, std::uint16_t port) {
  return ListenOn(ip, port, false);
}

std::uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage storage{};
  int len = sizeof storage;
  if (getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return 0;
  }
  // The family chooses the structure to read the port from; ntohs then gives host order.
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

SocketHandle BindDatagram(const char* ip, std::uint16_t port, int* os_error) {
  int ignored = 0;
  int& error = os_error != nullptr ? *os_error : ignored;
  error = 0;
  StartSockets();
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) {
    error = WSAGetLastError();
    return kInvalidSocket;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = inet_addr(ip);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    error = WSAGetLastError();
    closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<SocketHandle>(s);
}

SocketHandle Accept(SocketHandle listener, std::int32_t timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(listener), &set);
  // select takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  // Windows ignores the first argument. A negative time-out passes a null pointer, which waits
  // without limit; 0 from select is a time-out and a negative result an error, and both give
  // kInvalidSocket.
  if (select(0, &set, nullptr, nullptr, timeout_ms < 0 ? nullptr : &tv) <= 0) {
    return kInvalidSocket;
  }
  const SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
}

bool SendBytes(SocketHandle s, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take fewer bytes than asked, so the loop advances by what was accepted. Winsock
    // raises no signal on a closed connection, so no flag is needed.
    const int n = send(static_cast<SOCKET>(s), p, static_cast<int>(size), 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Succeeds only if a single send takes the whole size; TCP treats just the last byte as urgent.
bool SendUrgentBytes(SocketHandle s, const void* data, std::size_t size) {
  return send(static_cast<SOCKET>(s), static_cast<const char*>(data), static_cast<int>(size),
              MSG_OOB) == static_cast<int>(size);
}

void SetSmallReceiveBuffer(SocketHandle s) {
  const int size = 4096;
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size),
             sizeof size);
}

void SetSmallSendBuffer(SocketHandle s) {
  const int size = 4096;
  setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size),
             sizeof size);
}

// -1 tells tests that no count exists, so they must not take it for a number of descriptors.
int OpenDescriptorCount() { return -1; }

int WakeUpDescriptorCount() { return -1; }

void Reset(SocketHandle* s) {
  if (*s == kInvalidSocket) return;
  // Linger on with zero seconds makes closesocket discard unsent data and reset the connection.
  // Setting the handle to kInvalidSocket afterwards makes a second Reset do nothing.
  linger l{1, 0};
  setsockopt(static_cast<SOCKET>(*s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l),
             sizeof l);
  closesocket(static_cast<SOCKET>(*s));
  *s = kInvalidSocket;
}

KeepAliveSeen ReadKeepAlive(SocketHandle s) {
  KeepAliveSeen seen;
  BOOL on = FALSE;
  int len = sizeof on;
  if (getsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<char*>(&on),
                 &len) == 0) {
    seen.on = on ? 1 : 0;
  }
  return seen;
}

SocketHandle FindConnectedSocket(const char*, std::uint16_t) { return kInvalidSocket; }

}  // namespace tarvo::testing
