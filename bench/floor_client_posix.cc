// The floor client's raw sockets on POSIX: blocking BSD sockets, nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/floor_client_os.h"

namespace tarvo::bench {

bool RawExchange(const std::string& ip, std::uint16_t port, const std::string* const* wires,
                 std::size_t count, std::string* last_body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ExchangeOver(
          [fd](const char* data, std::size_t size) {
            return static_cast<long>(send(fd, data, size, MSG_NOSIGNAL));
          },
          [fd](char* room, std::size_t size) { return static_cast<long>(recv(fd, room, size, 0)); },
          wires, count, last_body);
  close(fd);
  return ok;
}

}  // namespace tarvo::bench
