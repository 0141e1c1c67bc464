// The IPv6 half of a name lookup, the same on both systems: getaddrinfo for AAAA
// answers (Winsock's has the POSIX form).
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/socket_os.h"

namespace tarvo {

bool LookupIpv6(const char* name, std::vector<std::array<std::uint8_t, 16>>* out) {
  // getaddrinfo sorts IPv6 answers by the system's address selection rules, which is
  // the order to try them in.
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  out->clear();
  for (const addrinfo* p = list; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET6 || p->ai_addrlen < sizeof(sockaddr_in6)) continue;
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
    bool seen = false;
    for (const auto& b : *out) seen = seen || b == a;
    if (!seen) out->push_back(a);
  }
  freeaddrinfo(list);
  return !out->empty();
}

}  // namespace tarvo
