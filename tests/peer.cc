#include "tests/peer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/loopback.h"
#include "wire/compiled_envelope_key.h"
#include "wire/envelope.h"
#include "wire/message_codec.h"
#include "wire/packet.h"
#include "wire/promotion.pb.h"

namespace tarvo::testing {
namespace {

std::string Encipher(const std::string& plain) {
  std::string out;
  // A test body is never too large for an envelope; if one were, the reply would carry
  // an empty body block, which the library treats as an empty reply.
  if (!EncipherBody(plain, kCompiledEnvelopeKey, &out)) out.clear();
  return out;
}

// The Content-Length of a request head, or -1.
long long ContentLength(const std::string& head) {
  // The leading line break makes the name match only at the start of a field line, so
  // "X-Content-Length:" is not taken for it.
  const std::string key = "\r\ncontent-length:";
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) return -1;
  // Lowering case keeps every offset, so a position found in `lower` is valid in `head`. `atoll`
  // skips the space after the colon and stops at the line end; text without digits gives 0.
  return std::atoll(head.c_str() + at + key.size());
}

// The packet is a 6-byte block header, the common header, a second 6-byte block header and the
// body. An early return leaves `packet_ok` false, while a body that fails to decipher leaves it
// true with `body_ok` false.
void Decode(SeenRequest* r) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(r->packet.data());
  const std::size_t n = r->packet.size();
  if (n < 12) return;
  const BlockHeader h1 = ReadBlockHeader(p);
  // The order matters because the sizes are unsigned: the second subtraction would wrap if the
  // first test had not passed. With n = 20, a length of 15 fails the first test (over 14), and 9
  // fails the second (5 bytes left for a 6-byte header).
  if (h1.length > n - 6 || n - 6 - h1.length < 6) return;
  if (!DecodeMessage(p + 6, h1.length, &r->header)) return;
  const BlockHeader h2 = ReadBlockHeader(p + 6 + h1.length);
  const std::size_t body_at = 12 + std::size_t{h1.length};
  // The body must fill the packet exactly, so trailing bytes are refused as well as a short body.
  // With n = 40 and a first block of 20, the body starts at 32 and must be 8 long.
  if (h2.length != n - body_at) return;
  r->packet_ok = true;
  r->body_type = h2.block_type;
  if (h2.length == 0) {
    r->body_ok = true;
    return;
  }
  std::string plain(h2.length, '\0');
  // Passed in as the room available, and read back as the length of the plain text.
  std::size_t len = plain.size();
  r->body_ok = EnvelopeDecipher(p + body_at, h2.length, reinterpret_cast<std::uint8_t*>(&plain[0]),
                                &len, kCompiledEnvelopeKey);
  if (r->body_ok) r->body = plain.substr(0, len);
}

}  // namespace

std::string ReplyPacket(std::uint32_t command, std::uint32_t sequence, std::uint32_t status,
                        const std::string& echo_text, const std::string& body,
                        std::uint32_t body_type) {
  CommonHeader header;
  header.set_command(command);
  header.set_header_kind(1);
  header.set_sequence(sequence);
  header.set_machine_id("");
  header.set_protocol_version(0);
  header.set_echo_text(echo_text);
  header.set_client_id(0);
  header.set_status(status);
  std::string packet;
  AppendBlock(&packet, 0, header);
  const std::string enciphered = Encipher(body);
  // The block length counts the enciphered bytes, so enciphering has to come first.
  AppendBlockHeader(&packet, {static_cast<std::uint32_t>(enciphered.size()),
                              static_cast<std::uint16_t>(body_type)});
  packet += enciphered;
  return packet;
}

std::string HttpResponse(const std::string& body, const std::string& status_line) {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
}

Action ServiceAnswer(const SeenRequest& request, const std::string& echo_text,
                     const std::string& download_addr) {
  const CommonHeader& h = request.header;
  std::string body;
  if (h.command() == 0) {
    return Reply(HttpResponse(ReplyPacket(0, h.sequence(), 0, echo_text, "", 0)));
  }
  if (h.command() == 8) {
    PromotionRequest ask;
    DecodeMessage(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size(),
                  &ask);
    PromotionResponse answer;
    answer.set_category(4);
    answer.set_kind(ask.kind());
    answer.set_result(0);
    answer.set_download_addr(download_addr);
    if (!EncodeMessage(answer, &body)) body.clear();
  } else {
    body = request.body;
  }
  return Reply(
      HttpResponse(ReplyPacket(h.command(), h.sequence(), 0, "", body, request.body_type)));
}

Action Reply(const std::string& http_bytes, Action::After after) {
  Action a;
  a.segments.push_back({http_bytes, 0});
  a.after = after;
  return a;
}

Peer::Peer(const char* ip, Handler handler, std::uint16_t port)
    : ip_(ip), handler_(std::move(handler)) {
  StartSockets();
  listener_ = Listen(ip, port);
  // Connections inherit a small receive window from the listener, so that a request
  // the peer stops reading fills the buffers soon and the caller's send really blocks.
  if (listener_ != kInvalidSocket) SetSmallReceiveBuffer(listener_);
  // Started last, since the loop uses the listener and the other members at once. If listening
  // failed, no thread exists and the destructor has nothing to join.
  if (listener_ != kInvalidSocket) acceptor_ = std::thread([this] { AcceptLoop(); });
}

std::uint16_t Peer::port() const { return LocalPort(listener_); }

// The acceptor is joined first because it appends to `threads_`; after that the list is stable and
// can be walked without the lock, which the connection threads still need in order to finish. The
// listener outlives the acceptor that uses it. A handler or segment delay in progress is waited
// for.
Peer::~Peer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  CloseSocket(&listener_);
}

void Peer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<SeenRequest> Peer::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int Peer::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_;
}

int Peer::ActionsDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return actions_done_;
}

bool Peer::Stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void Peer::WaitForStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stop_cv_.wait(lock, [this] { return stop_; });
}

void Peer::AcceptLoop() {
  while (!Stopping()) {
    // The timeout bounds how long a stop request goes unnoticed.
    SocketHandle s = Accept(listener_, 50);
    if (s == kInvalidSocket) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    const int index = connections_++;
    threads_.emplace_back([this, s, index] { Serve(s, index); });
  }
}

// `in` outlives each request, so bytes of a following request that arrived early are kept for the
// next round.
void Peer::Serve(SocketHandle socket, int index) {
  std::string in;
  std::uint8_t chunk[65536];
  std::size_t read_limit = static_cast<std::size_t>(-1);
  Action::After at_limit = Action::After::kStopReading;
  for (;;) {
    // Read one whole request.
    std::size_t head_end;
    long long length = -1;
    for (;;) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        length = ContentLength(in.substr(0, head_end + 4));
        // With a head of 100 bytes before its blank line and a length of 50, this needs 154 bytes.
        // Without a Content-Length the length stays -1, and reading goes on until the caller
        // closes, a read limit is reached or the peer stops.
        if (length >= 0 && in.size() - (head_end + 4) >= static_cast<std::size_t>(length)) break;
      }
      if (Stopping()) {
        CloseSocket(&socket);
        return;
      }
      // Checked only after the buffer has failed to yield a whole request, so a request completed
      // by the last permitted byte is still served.
      if (read_limit == 0) {
        if (at_limit == Action::After::kReset) {
          Reset(&socket);
          return;
        }
        WaitForStop();
        CloseSocket(&socket);
        return;
      }
      if (!WaitReadable(socket, 50)) continue;
      const long n = ReceiveSome(socket, chunk, std::min(sizeof chunk, read_limit));
      if (n == kReceiveNothingReady) continue;
      if (n <= 0) {
        CloseSocket(&socket);
        return;
      }
      in.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
      // The maximum value means no limit and must not be counted down. Otherwise `n` is at most
      // `read_limit`, so this reaches 0 without wrapping.
      if (read_limit != static_cast<std::size_t>(-1)) read_limit -= static_cast<std::size_t>(n);
    }
    SeenRequest request;
    request.connection = index;
    request.head = in.substr(0, head_end + 4);
    request.packet = in.substr(head_end + 4, static_cast<std::size_t>(length));
    in.erase(0, head_end + 4 + static_cast<std::size_t>(length));
    Decode(&request);

    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      // The copy lets the handler run outside the lock, so it may call the peer's own methods, and
      // `SetHandler` can replace it meanwhile. The request is logged before its handler runs.
      handler = handler_;
    }
    const Action action = handler ? handler(request) : ServiceAnswer(request);
    for (const auto& segment : action.segments) {
      if (segment.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(segment.delay_ms));
      }
      const bool sent = segment.urgent
                            ? SendUrgentBytes(socket, segment.bytes.data(), segment.bytes.size())
                            : SendBytes(socket, segment.bytes.data(), segment.bytes.size());
      // The remaining segments are dropped, but the `after` step is still carried out.
      if (!sent) break;
    }
    const auto done = [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++actions_done_;
    };
    switch (action.after) {
      case Action::After::kKeepOpen:
        // An action with the default limit leaves an earlier action's remaining limit in force.
        if (action.read_limit != static_cast<std::size_t>(-1)) {
          read_limit = action.read_limit;
          at_limit = action.at_limit;
        }
        done();
        break;
      case Action::After::kClose:
        CloseSocket(&socket);
        // Counted after closing, so a test that sees the count knows the connection has ended. The
        // holding cases below count before waiting, as their wait lasts until the peer is
        // destroyed.
        done();
        return;
      case Action::After::kReset:
        Reset(&socket);
        done();
        return;
      case Action::After::kStopReading:
      case Action::After::kGoSilent:
        done();
        // Holds the connection without reading (or answering) until the peer stops.
        WaitForStop();
        CloseSocket(&socket);
        return;
    }
  }
}

FullQueueListener::FullQueueListener(const char* ip) {
  StartSockets();
  listener_ = Listen(ip, 80);
  if (listener_ == kInvalidSocket) return;
  StreamAddress a;
  ResolveServer(ip, 80, &a);
  for (int i = 0; i < 300; ++i) {
    SocketHandle s = CreateStreamSocket();
    bool timed_out = false;
    if (ConnectWithLimit(s, a, 0, MonotonicMs() + 200, &timed_out) == 0 || !timed_out) {
      fillers_.push_back(s);
      continue;
    }
    CloseSocket(&s);
    full_ = true;
    break;
  }
}

FullQueueListener::~FullQueueListener() {
  for (SocketHandle& s : fillers_) CloseSocket(&s);
  CloseSocket(&listener_);
}

}  // namespace tarvo::testing
