// The floor client's raw sockets on Windows: blocking Winsock calls and nothing else
// (one socket, connect, send, recv, closesocket), so that set against the library's
// call under Wine it shows what the library's own socket pattern costs there.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include "bench/floor_client_os.h"

namespace tarvo::bench {

bool RawExchange(const std::string& ip, std::uint16_t port, const std::string* const* wires,
                 std::size_t count, std::string* last_body) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = inet_addr(ip.c_str());
  const auto clamp = [](std::size_t size) {
    return static_cast<int>(size > 0x40000000u ? 0x40000000u : size);
  };
  const bool ok = connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                  ExchangeOver(
                      [s, clamp](const char* data, std::size_t size) {
                        return static_cast<long>(send(s, data, clamp(size), 0));
                      },
                      [s, clamp](char* room, std::size_t size) {
                        return static_cast<long>(recv(s, room, clamp(size), 0));
                      },
                      wires, count, last_body);
  closesocket(s);
  return ok;
}

}  // namespace tarvo::bench
