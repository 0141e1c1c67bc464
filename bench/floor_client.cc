#include "bench/floor_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/download_addr.h"
#include "bench/bench_host.h"
#include "rpc/call.h"
#include "rpc/socket.h"
#include "rpc/stream.h"
#include "wire/packet.h"

namespace tarvo::bench {
namespace {

constexpr std::size_t kChunk = 10240;

bool SendAllBytes(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one response into *buffer (which may already hold bytes of it) and
// returns the offset of its body and its length through the out-parameters.
bool ReadResponse(int fd, std::string* buffer, std::size_t* body_at, std::size_t* body_len) {
  std::size_t head_end = std::string::npos;
  long long length = -1;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = buffer->find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = buffer->substr(0, head_end);
        const char* field = strcasestr(head.c_str(), "\r\ncontent-length:");
        if (field == nullptr) return false;
        length = std::atoll(field + 17);
        head_end += 4;
      }
    }
    if (head_end != std::string::npos &&
        buffer->size() >= head_end + static_cast<std::size_t>(length)) {
      *body_at = head_end;
      *body_len = static_cast<std::size_t>(length);
      return true;
    }
    const std::size_t old = buffer->size();
    buffer->resize(old + kChunk);
    const ssize_t n = recv(fd, &(*buffer)[old], kChunk, 0);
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

std::string PacketOf(const std::string& wire) {
  const std::size_t at = wire.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : wire.substr(at + 4);
}

// The hello's answer alone, for the echo text.
bool HelloReply(const std::string& server, const std::string& hello_wire, std::string* body) {
  const int fd = Connect(server);
  if (fd < 0) return false;
  std::string buffer;
  std::size_t at = 0, len = 0;
  const bool ok = SendAllBytes(fd, hello_wire) && ReadResponse(fd, &buffer, &at, &len);
  close(fd);
  if (ok) body->assign(buffer, at, len);
  return ok;
}

}  // namespace

bool Precompute(const std::string& server, PrecomputedCall* out, std::string* error) {
  const std::string address_text = server + ":80";
  PendingRequest hello;
  hello.address_text = address_text;
  hello.client_id = 1;
  if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string())) {
    *error = "cannot build the hello";
    return false;
  }
  std::string hello_body;
  if (!HelloReply(server, hello.wire, &hello_body)) {
    *error = "no answer to a hello from " + server;
    return false;
  }
  PacketHeaders headers(0, 0, std::string());
  ReplyPacketView view;
  if (!ParseReplyPacket(reinterpret_cast<const std::uint8_t*>(hello_body.data()), hello_body.size(),
                        &headers, &view)) {
    *error = "the hello's answer is not a reply packet";
    return false;
  }
  PendingRequest request;
  request.address_text = address_text;
  request.client_id = 1;
  std::string body;
  if (!EncodeNumberRequest(kBenchKind, 0, &body) ||
      !BuildStreamRequest(&request, kDownloadAddrCommand, 2, body,
                          headers.reply_header.echo_text())) {
    *error = "cannot build the request";
    return false;
  }
  out->hello_wire = hello.wire;
  out->request_wire = request.wire;
  out->hello_packet = PacketOf(hello.wire);
  out->request_packet = PacketOf(request.wire);
  std::string reply;
  if (!FloorCall(server, *out, &reply) || !ReplyAccepted(reply)) {
    *error = "the service does not accept the precomputed request";
    return false;
  }
  return true;
}

bool FloorCall(const std::string& server, const PrecomputedCall& call, std::string* reply_body) {
  const int fd = Connect(server);
  if (fd < 0) return false;
  std::string buffer;
  buffer.reserve(2 * kChunk);
  std::size_t at = 0, len = 0;
  bool ok = SendAllBytes(fd, call.hello_wire) && ReadResponse(fd, &buffer, &at, &len);
  if (ok) {
    buffer.erase(0, at + len);
    ok = SendAllBytes(fd, call.request_wire) && ReadResponse(fd, &buffer, &at, &len);
  }
  close(fd);
  if (ok && reply_body != nullptr) reply_body->assign(buffer, at, len);
  return ok;
}

namespace {

bool EngineReadResponse(SocketHandle s, std::uint64_t deadline_ms, std::string* buffer,
                        std::size_t* body_at, std::size_t* body_len) {
  for (;;) {
    const std::size_t head_end = buffer->find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string head = buffer->substr(0, head_end);
      const char* field = strcasestr(head.c_str(), "\r\ncontent-length:");
      if (field == nullptr) return false;
      const auto length = static_cast<std::size_t>(std::atoll(field + 17));
      if (buffer->size() >= head_end + 4 + length) {
        *body_at = head_end + 4;
        *body_len = length;
        return true;
      }
    }
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline_ms || !WaitReadable(s, static_cast<std::int32_t>(deadline_ms - now))) {
      return false;
    }
    std::uint8_t chunk[kChunk];
    const long n = ReceiveSome(s, chunk, sizeof chunk);
    if (n == kReceiveNothingReady) continue;
    if (n <= 0) return false;
    buffer->append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
}

}  // namespace

bool FloorCallEngineSockets(const std::string& server, const PrecomputedCall& call,
                            std::string* reply_body) {
  const std::uint64_t deadline = MonotonicMs() + static_cast<std::uint64_t>(kBenchLimitMs);
  StreamAddress address;
  ResolveServer(server.c_str(), 80, &address);
  if (address.address_be == 0) return false;
  SocketHandle s = CreateStreamSocket();
  if (s == kInvalidSocket) return false;
  bool timed_out = false;
  std::string buffer;
  std::size_t at = 0, len = 0;
  const auto send = [&](const std::string& bytes) {
    return SendAll(s, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), deadline);
  };
  bool ok =
      ConnectWithLimit(s, address, static_cast<std::uint32_t>(kBenchLimitMs), &timed_out) == 0 &&
      send(call.hello_wire) && EngineReadResponse(s, deadline, &buffer, &at, &len);
  if (ok) {
    buffer.erase(0, at + len);
    ok = send(call.request_wire) && EngineReadResponse(s, deadline, &buffer, &at, &len);
  }
  CloseSocket(&s);
  if (ok && reply_body != nullptr) reply_body->assign(buffer, at, len);
  return ok;
}

bool ReplyAccepted(const std::string& reply_body) {
  PacketHeaders headers(0, 0, std::string());
  ReplyPacketView view;
  return ParseReplyPacket(reinterpret_cast<const std::uint8_t*>(reply_body.data()),
                          reply_body.size(), &headers, &view) &&
         view.facts.status == 0;
}

}  // namespace tarvo::bench
