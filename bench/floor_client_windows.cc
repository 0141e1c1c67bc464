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
namespace {

bool SendAllBytes(SOCKET s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response into *buffer (which may already hold bytes of it).
bool ReadResponse(SOCKET s, std::string* buffer, std::size_t* body_at, std::size_t* body_len) {
  for (;;) {
    const int complete = CompleteResponse(*buffer, body_at, body_len);
    if (complete != 0) return complete > 0;
    const std::size_t old = buffer->size();
    buffer->resize(old + kFloorChunk);
    const int n = recv(s, &(*buffer)[old], static_cast<int>(kFloorChunk), 0);
    if (n <= 0) return false;
    buffer->resize(old + static_cast<std::size_t>(n));
  }
}

SOCKET Connect(const std::string& server) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  sa.sin_addr.s_addr = inet_addr(server.c_str());
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

bool RawExchange(const std::string& server, const std::string* const* wires, std::size_t count,
                 std::string* last_body) {
  const SOCKET s = Connect(server);
  if (s == INVALID_SOCKET) return false;
  std::string buffer;
  buffer.reserve(2 * kFloorChunk);
  std::size_t at = 0, len = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i < count; ++i) {
    if (i > 0) buffer.erase(0, at + len);
    ok = SendAllBytes(s, *wires[i]) && ReadResponse(s, &buffer, &at, &len);
  }
  closesocket(s);
  if (ok) last_body->assign(buffer, at, len);
  return ok;
}

}  // namespace tarvo::bench
