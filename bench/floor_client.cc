#include "bench/floor_client.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "api/download_addr.h"
#include "bench/bench_host.h"
#include "bench/floor_client_os.h"
#include "net/socket.h"
#include "rpc/request_wire.h"
#include "wire/packet.h"

namespace tarvo::bench {
namespace {

std::string PacketOf(const std::string& wire) {
  const std::size_t at = wire.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : wire.substr(at + 4);
}

// Content-Length of a head, found without regard to case; -1 when it has none.
long long ContentLength(const std::string& head) {
  // The leading CRLF ties the match to the start of a header line, so a longer name such as
  // X-Content-Length is not taken for it. The array's size includes the closing NUL, hence the
  // minus one.
  static const char kField[] = "\r\ncontent-length:";
  const std::size_t n = sizeof kField - 1;
  for (std::size_t i = 0; i + n <= head.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < n && match; ++j) {
      const char c = head[i + j];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      match = lower == kField[j];
    }
    // atoll skips blanks after the colon and stops at the first non-digit, so "Content-Length:
    // 120" gives 120.
    if (match) return std::atoll(head.c_str() + i + n);
  }
  return -1;
}

// `receive_first`: a receive before the first wait, as the library's receive step makes
// it (a reply may be there already).
bool EngineReadResponse(SocketHandle s, std::uint64_t deadline_ms, std::string* buffer,
                        std::size_t* body_at, std::size_t* body_len, bool receive_first) {
  // With receive_first, the first pass skips both the wait and the deadline check. Later passes
  // have wait set, so a receive that finds nothing ready leads to a wait and not to a busy loop.
  for (bool wait = !receive_first;; wait = true) {
    const int complete = CompleteResponse(*buffer, body_at, body_len);
    if (complete != 0) return complete > 0;
    const std::uint64_t now = MonotonicMs();
    // The deadline is compared first because the subtraction is unsigned and would wrap once the
    // deadline has passed.
    if (wait &&
        (now >= deadline_ms || !WaitReadable(s, static_cast<std::int32_t>(deadline_ms - now)))) {
      return false;
    }
    std::uint8_t chunk[kFloorChunk];
    const long n = ReceiveSome(s, chunk, sizeof chunk);
    if (n == kReceiveNothingReady) continue;
    if (n <= 0) return false;
    buffer->append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
}

// The floor's traffic over the library's socket layer, to `address` (the server's, or a
// proxy's).
bool EngineSocketsCall(const StreamAddress& address, bool receive_first,
                       const PrecomputedCall& call, std::string* reply_body) {
  // The callers do not check their lookups, so an address still unspecified ends the call here,
  // before a socket exists.
  if (address.ip.IsUnspecified()) return false;
  // One deadline covers the connect, both sends and both reads together, not each step anew.
  const std::uint64_t deadline = MonotonicMs() + static_cast<std::uint64_t>(kBenchLimitMs);
  SocketHandle s = CreateStreamSocket();
  if (s == kInvalidSocket) return false;
  bool timed_out = false;
  std::string buffer;
  std::size_t at = 0, len = 0;
  const auto send = [&](const std::string& bytes) {
    return SendAll(s, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), deadline);
  };
  bool ok = ConnectWithLimit(s, address, static_cast<std::uint32_t>(kBenchLimitMs), deadline,
                             &timed_out) == 0 &&
            send(call.hello_wire) &&
            EngineReadResponse(s, deadline, &buffer, &at, &len, receive_first);
  if (ok) {
    // Removes just the hello's response; bytes received beyond it stay as the start of the next
    // one. The second read sets at and len again, so they describe the request's response
    // afterwards.
    buffer.erase(0, at + len);
    ok = send(call.request_wire) &&
         EngineReadResponse(s, deadline, &buffer, &at, &len, receive_first);
  }
  CloseSocket(&s);
  if (ok && reply_body != nullptr) reply_body->assign(buffer, at, len);
  return ok;
}

// Both requests of `call` on one new connection to `ip`:`port`.
bool ExchangeCall(const std::string& ip, std::uint16_t port, const PrecomputedCall& call,
                  std::string* reply_body) {
  // The hello's response is read but its body is dropped: the request already carries an echo text
  // obtained during precomputation.
  const std::string* wires[] = {&call.hello_wire, &call.request_wire};
  std::string body;
  // The body lands in a local first, so a failed exchange leaves the caller's string as it was.
  if (!RawExchange(ip, port, wires, 2, &body)) return false;
  if (reply_body != nullptr) *reply_body = std::move(body);
  return true;
}

// Precompute for connections to `ip`:`port`: the server itself, or a proxy
// (`proxy_form`) that is handed the server in each request's target.
bool PrecomputeOver(const std::string& server, const std::string& ip, std::uint16_t port,
                    bool proxy_form, PrecomputedCall* out, std::string* error) {
  // The address names the server on port 80 even when the connection goes to a proxy; ip and port
  // decide only where the bytes are sent.
  const std::string address_text = server + ":80";
  const std::string via = proxy_form ? " through " + ip + ":" + std::to_string(port) : "";
  PendingRequest hello;
  hello.address_text = address_text;
  hello.client_id = 1;
  if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string(), proxy_form)) {
    *error = "cannot build the hello";
    return false;
  }
  std::string hello_body;
  const std::string* hello_wire = &hello.wire;
  if (!RawExchange(ip, port, &hello_wire, 1, &hello_body)) {
    *error = "no answer to a hello from " + server + via;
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
  // This has to follow the hello's exchange, since the echo text placed in the request comes from
  // that reply's parsed headers.
  if (!EncodeNumberRequest(kBenchKind, 0, &body) ||
      !BuildStreamRequest(&request, kDownloadAddrCommand, 2, body, headers.reply_header.echo_text(),
                          proxy_form)) {
    *error = "cannot build the request";
    return false;
  }
  out->hello_wire = hello.wire;
  out->request_wire = request.wire;
  out->hello_packet = PacketOf(hello.wire);
  out->request_packet = PacketOf(request.wire);
  std::string reply;
  // The trial replays the stored pair on a new connection. *out is already filled by then, so
  // after a false return its contents must not be taken as accepted.
  if (!ExchangeCall(ip, port, *out, &reply) || !ReplyAccepted(reply)) {
    *error = "the service does not accept the precomputed request" + via;
    return false;
  }
  return true;
}

}  // namespace

int CompleteResponse(const std::string& buffer, std::size_t* body_at, std::size_t* body_len) {
  const std::size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return 0;
  const long long length = ContentLength(buffer.substr(0, head_end));
  if (length < 0) return -1;
  // With the blank line at offset 40 and a length of 100, the body starts at 44 and the buffer
  // must hold 144 bytes. Until then the outputs are left untouched.
  if (buffer.size() < head_end + 4 + static_cast<std::size_t>(length)) return 0;
  *body_at = head_end + 4;
  *body_len = static_cast<std::size_t>(length);
  return 1;
}

bool ExchangeOver(const RawSend& send, const RawReceive& receive, const std::string* const* wires,
                  std::size_t count, std::string* last_body) {
  std::string buffer;
  buffer.reserve(2 * kFloorChunk);
  std::size_t at = 0, len = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // at and len still describe the previous response here, so this cuts exactly that one and
    // keeps what follows it.
    if (i > 0) buffer.erase(0, at + len);
    const std::string& wire = *wires[i];
    // A send may take only part of the data, so the loop resumes at the first unsent byte.
    for (std::size_t sent = 0; sent < wire.size();) {
      const long n = send(wire.data() + sent, wire.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      const int complete = CompleteResponse(buffer, &at, &len);
      if (complete < 0) return false;
      if (complete > 0) break;
      const std::size_t old = buffer.size();
      // Receives straight into the string's tail, then trims it to what arrived: with 10 bytes
      // held, it grows to 10250, and a receive of 500 leaves 510. Without the trim, filler bytes
      // would count as response data.
      buffer.resize(old + kFloorChunk);
      const long n = receive(&buffer[old], kFloorChunk);
      if (n <= 0) return false;
      buffer.resize(old + static_cast<std::size_t>(n));
    }
  }
  last_body->assign(buffer, at, len);
  return true;
}

bool Precompute(const std::string& server, PrecomputedCall* out, std::string* error) {
  return PrecomputeOver(server, server, 80, false, out, error);
}

bool PrecomputeForProxy(const std::string& server, const std::string& proxy_ip,
                        std::uint16_t proxy_port, PrecomputedCall* out, std::string* error) {
  return PrecomputeOver(server, proxy_ip, proxy_port, true, out, error);
}

bool FloorCall(const std::string& server, const PrecomputedCall& call, std::string* reply_body) {
  return ExchangeCall(server, 80, call, reply_body);
}

bool FloorProxyCall(const std::string& proxy_ip, std::uint16_t proxy_port,
                    const PrecomputedCall& call, std::string* reply_body) {
  return ExchangeCall(proxy_ip, proxy_port, call, reply_body);
}

bool FloorCallEngineSockets(const std::string& server, const PrecomputedCall& call,
                            std::string* reply_body) {
  StreamAddress address;
  ResolveServer(server.c_str(), 80, &address);
  return EngineSocketsCall(address, false, call, reply_body);
}

bool FloorProxyCallEngineSockets(const std::string& proxy_ip, std::uint16_t proxy_port,
                                 const PrecomputedCall& call, std::string* reply_body) {
  StreamAddress address;
  ResolveProxyHost(proxy_ip.c_str(), proxy_port, &address, UINT64_MAX, nullptr);
  return EngineSocketsCall(address, true, call, reply_body);
}

bool ReplyAccepted(const std::string& reply_body) {
  PacketHeaders headers(0, 0, std::string());
  ReplyPacketView view;
  // The status is read only if the parse succeeded, as view is filled by it.
  return ParseReplyPacket(reinterpret_cast<const std::uint8_t*>(reply_body.data()),
                          reply_body.size(), &headers, &view) &&
         view.facts.status == 0;
}

}  // namespace tarvo::bench
