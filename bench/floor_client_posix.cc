// The floor client's raw sockets on POSIX: blocking BSD sockets, nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/floor_client_os.h"

namespace tarvo::bench {

bool RawExchange(const std::string& ip, std::uint16_t port, const std::string* const* wires,
                 std::size_t count, std::string* last_body) {
  // An IPv6 address may come in brackets, as a server text has it.
  const bool v6 = ip.find(':') != std::string::npos;
  // "[::1]" has 5 characters, so 3 are taken from offset 1, giving "::1", the form inet_pton
  // reads.
  const std::string bare = !ip.empty() && ip[0] == '[' ? ip.substr(1, ip.size() - 2) : ip;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Large enough and suitably aligned for either address family; len then tells connect which size
  // was filled in.
  sockaddr_storage storage{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    inet_pton(AF_INET6, bare.c_str(), &sa->sin6_addr);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
    len = sizeof *sa;
  }
  // A failed connect skips the exchange, yet control still reaches the close below, so the
  // descriptor is released on both outcomes.
  const bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0 &&
      ExchangeOver(
          [fd](const char* data, std::size_t size) {
            // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default
            // end the process; with it, send returns -1 and ExchangeOver reports failure.
            return static_cast<long>(send(fd, data, size, MSG_NOSIGNAL));
          },
          [fd](char* room, std::size_t size) { return static_cast<long>(recv(fd, room, size, 0)); },
          wires, count, last_body);
  close(fd);
  return ok;
}

}  // namespace tarvo::bench
