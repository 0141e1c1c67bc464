#include "rpc/stream.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "wire/compiled_envelope_key.h"
#include "wire/envelope.h"
#include "wire/packet.h"

namespace tarvo {

std::atomic<std::uint32_t> StreamSequence{1000};

namespace {

// Room for the HTTP head in front of the packet.
constexpr std::size_t kHeadReserveBytes = 256;

// A server text is a host name or a dotted address. A blank or a control byte in it
// could split the request's Host line or smuggle a field into it.
bool IsUsableServerText(const std::string& server) {
  if (server.empty()) return false;
  for (const char c : server) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

bool BuildStreamRequest(PendingRequest* request, std::uint32_t command,
                        std::uint32_t body_type, const std::string& body,
                        const std::string& echo_text) {
  request->sequence = StreamSequence.fetch_add(1, std::memory_order_relaxed);
  request->has_sequence = true;

  std::string enciphered;
  if (!EncipherBody(body, kCompiledEnvelopeKey, &enciphered)) return false;

  PacketHeaders headers(command, request->client_id, echo_text);
  std::string packet;
  if (!BuildRequestPacket(&packet, &headers, command, request->sequence, body_type,
                          reinterpret_cast<const std::uint8_t*>(enciphered.data()),
                          enciphered.size())) {
    return false;
  }

  kelo::http::request head;
  head.version = "HTTP/1.1";
  head.method = "POST";
  head.set_keep_alive();
  head.set_content_type("application/octet-stream");
  boost::system::error_code ec;
  const kelo::http::url url = kelo::http::parse_url(request->address_text, ec);
  if (ec) {
    head.target = request->address_text;
  } else {
    head.target = url.request_target();
    if (!url.host.empty()) head.set_host(url.host, url.port());
  }
  head.set_content_length(static_cast<std::int64_t>(packet.size()));

  request->wire.clear();
  request->wire.reserve(packet.size() + kHeadReserveBytes);
  head.append_to(request->wire);
  request->wire += packet;
  return true;
}

int StreamSetup(RpcCall* call) {
  // An unusable server text never reaches the resolver.
  if (!IsUsableServerText(call->server)) return kSetupNoAddress;
  // The lookup is bounded by the call's limit: a name server that never answers must
  // not hold the call for the resolver's own retries.
  ResolveServer(call->server.c_str(), static_cast<std::uint16_t>(call->stream_port),
                &call->stream_address, CallDeadlineMs(*call));
  if (call->stream_address.address_be == 0) return kSetupNoAddress;
  call->stream_socket = CreateStreamSocket();
  if (call->stream_socket == kInvalidSocket) return kSetupNoSocket;
  bool timed_out = false;
  const auto limit_ms = static_cast<std::uint32_t>(call->time_limit_ms);
  if (ConnectWithLimit(call->stream_socket, call->stream_address, limit_ms, CallDeadlineMs(*call),
                       &timed_out) == 0) {
    return kSetupConnected;
  }
  return timed_out ? kSetupConnectTimedOut : kSetupConnectFailed;
}

int StreamHello(RpcCall* call) {
  PendingRequest hello;
  hello.address_text = AddressText(*call);
  hello.client_id = call->pending.empty() ? 0 : call->pending.front().client_id;
  hello.is_hello = true;
  if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string())) return kHelloSendFailed;
  const bool sent =
      SendAll(call->stream_socket, reinterpret_cast<const std::uint8_t*>(hello.wire.data()),
              hello.wire.size(), CallDeadlineMs(*call));
  if (TimeExpired(*call)) return kHelloTimeExpired;
  if (!sent) return kHelloSendFailed;
  call->pending.remove_if([](const PendingRequest& r) { return r.is_hello; });
  call->pending.push_back(std::move(hello));
  return kHelloSent;
}

int StreamSendRequest(RpcCall* call) {
  if (call->pending.empty()) return kSendNothingPending;
  PendingRequest& request = call->pending.front();
  if (!BuildStreamRequest(&request, request.command, request.body_type, request.body,
                          call->echo_text)) {
    return kSendTooLarge;
  }
  if (request.wire.size() > kMaxPacketBytes) return kSendTooLarge;
  const bool sent =
      SendAll(call->stream_socket, reinterpret_cast<const std::uint8_t*>(request.wire.data()),
              request.wire.size(), CallDeadlineMs(*call));
  if (TimeExpired(*call)) return kSendTimeExpired;
  return sent ? kSendSent : kSendFailed;
}

std::uint32_t ResendPauseMs(std::uint32_t round) {
  constexpr std::uint32_t kFirstPauseMs = 10;
  constexpr std::uint32_t kLongestPauseMs = 1000;
  if (round <= 1) return 0;
  std::uint32_t pause = kFirstPauseMs;
  for (std::uint32_t i = 2; i < round && pause < kLongestPauseMs; ++i) pause *= 2;
  return pause < kLongestPauseMs ? pause : kLongestPauseMs;
}

bool PauseBeforeResend(const RpcCall& call, std::uint32_t round) {
  const std::uint32_t pause = ResendPauseMs(round);
  std::int32_t remaining = RemainingMs(call);
  if (pause > 0 && remaining > 0) {
    // A pause that reaches the limit is cut to it: the call then ends at its limit.
    const auto ms = static_cast<std::uint32_t>(remaining) < pause
                        ? static_cast<std::uint32_t>(remaining)
                        : pause;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    remaining = RemainingMs(call);
  }
  // A sleep may overshoot (by milliseconds under Wine): whatever is left decides.
  return remaining > 0;
}

namespace {

// The bytes of one response as they arrive. Unlike a vector it does not zero the room
// it makes for the next receive, which the receive overwrites at once.
class ReceiveBuffer {
 public:
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

  // Room for `n` more bytes after the current ones.
  std::uint8_t* Extend(std::size_t n) {
    if (capacity_ - size_ < n) {
      std::size_t capacity = capacity_ == 0 ? n : capacity_;
      while (capacity - size_ < n) capacity *= 2;
      std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity]);
      if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
      bytes_ = std::move(bigger);
      capacity_ = capacity;
    }
    return bytes_.get() + size_;
  }
  void Grow(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

int StreamReceive(RpcCall* call, bool take_echo) {
  ReceiveBuffer buffer;
  // The head is parsed incrementally: each receive feeds only its new bytes, so a
  // head that never ends costs time linear in what arrived.
  kelo::http::response head;
  head.reset();
  std::size_t head_bytes = 0;  // size of the complete head, 0 until it is complete
  std::size_t parsed = 0;      // bytes already fed to the parser
  std::int64_t content_length = -1;
  // Whether bytes are likely waiting, so that a receive is tried before any wait: at
  // the start (the peer has had the time of the send to answer) and after a receive
  // that filled its whole chunk. After one that drained the socket, or one that found
  // nothing, the wait comes first. Each receive and each wait is a system call (under
  // Wine a round trip to the wineserver), and a wait before a reply that is already
  // there is one call too many.
  bool more_likely = true;
  for (;;) {
    const std::int32_t remaining = RemainingMs(*call);
    if (remaining <= 0) return kReceiveTimedOut;
    if (!more_likely && !WaitReadable(call->stream_socket, remaining)) return kReceiveTimedOut;
    std::uint8_t* room = buffer.Extend(kReceiveChunkBytes);
    const long n = ReceiveSome(call->stream_socket, room, kReceiveChunkBytes);
    more_likely = n == static_cast<long>(kReceiveChunkBytes);
    if (n == kReceiveNothingReady) continue;
    if (n <= 0) return kReceiveClosed;
    buffer.Grow(static_cast<std::size_t>(n));

    if (head_bytes == 0) {
      const std::int32_t h = head.parse(reinterpret_cast<const char*>(buffer.data() + parsed),
                                        static_cast<std::int32_t>(buffer.size() - parsed));
      if (h < 0) return kReceiveBadHttp;
      if (h > 0) {
        head_bytes = parsed + static_cast<std::size_t>(h);
      } else if (head.is_complete()) {
        // The head ended exactly where the earlier bytes did (three line ends, then
        // a field-name byte in this receive): none of the new bytes belong to it.
        head_bytes = parsed;
      }
      if (head_bytes > 0) content_length = head.content_length();
      parsed = buffer.size();
    }
    // Complete once the head is there with a Content-Length and that many body bytes.
    // Compared as L <= size - h, which cannot wrap.
    const bool complete = head_bytes > 0 && content_length >= 0 &&
                          static_cast<std::uint64_t>(content_length) <=
                              static_cast<std::uint64_t>(buffer.size() - head_bytes);
    if (complete) break;
    if (buffer.size() >= kMaxPacketBytes) return kReceiveTooLarge;
  }
  const auto body_len = static_cast<std::size_t>(content_length);
  if (body_len == 0) return kReceiveHandled;

  const std::uint8_t* packet = buffer.data() + head_bytes;
  PacketHeaders headers(0, 0, call->echo_text);
  ReplyPacketView reply;
  if (!ParseReplyPacket(packet, body_len, &headers, &reply)) return kReceiveHandled;
  if (reply.facts.status == 100) return kReceiveStatus100;
  if (take_echo) call->echo_text = headers.reply_header.echo_text();
  DispatchReply(call, reply.payload, reply.payload_len, reply.facts);
  return kReceiveHandled;
}

}  // namespace tarvo
