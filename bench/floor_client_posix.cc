// The floor client's raw sockets on POSIX: blocking BSD sockets, nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/floor_client_os.h"

namespace tarvo::bench {
namespace {

bool SendAllBytes(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response into *buffer (which may already hold bytes of it).
bool ReadResponse(int fd, std::string* buffer, std::size_t* body_at, std::size_t* body_len) {
  for (;;) {
    const int complete = CompleteResponse(*buffer, body_at, body_len);
    if (complete != 0) return complete > 0;
    const std::size_t old = buffer->size();
    buffer->resize(old + kFloorChunk);
    const ssize_t n = recv(fd, &(*buffer)[old], kFloorChunk, 0);
    if (n <= 0) return false;
    buffer->resize(old + static_cast<std::size_t>(n));
  }
}

int Connect(const std::string& server) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, server.c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool RawExchange(const std::string& server, const std::string* const* wires, std::size_t count,
                 std::string* last_body) {
  const int fd = Connect(server);
  if (fd < 0) return false;
  std::string buffer;
  buffer.reserve(2 * kFloorChunk);
  std::size_t at = 0, len = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    if (i > 0) buffer.erase(0, at + len);
    ok = SendAllBytes(fd, *wires[i]) && ReadResponse(fd, &buffer, &at, &len);
  }
  close(fd);
  if (ok) last_body->assign(buffer, at, len);
  return ok;
}

}  // namespace tarvo::bench
