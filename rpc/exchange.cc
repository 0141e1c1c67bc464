#include "rpc/exchange.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "http/response.h"
#include "http/vocabulary.h"
#include "platform/interrupt.h"
#include "rpc/proxy_engine.h"
#include "rpc/reply_check.h"
#include "wire/packet.h"

namespace tarvo {
namespace {

// The longest echo text taken from a hello's answer; the service's are 16 bytes.
constexpr std::size_t kLongestEchoTextBytes = 4096;

}  // namespace

int StreamHello(RpcCall* call, bool replace_older_hello) {
  PendingRequest hello;
  hello.address_text = AddressText(*call);
  hello.client_id = call->pending.empty() ? 0 : call->pending.front().client_id;
  hello.is_hello = true;
  if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string(), call->via_proxy,
                          call->proxy_auth.authorization)) {
    return kHelloSendFailed;
  }
  const bool sent =
      SendAll(call->conn.socket, reinterpret_cast<const std::uint8_t*>(hello.wire.data()),
              hello.wire.size(), CallDeadlineMs(*call));
  if (call->trace.on) {
    TraceLine(call->trace, "hello-sent")
        .Number("bytes", hello.wire.size())
        .Number("sequence", hello.sequence)
        .Text("result", sent ? "sent" : "failed");
  }
  if (TimeExpired(*call)) return kHelloTimeExpired;
  if (!sent) return kHelloSendFailed;
  // Timed only where the connection may be kept: the wait on it once kept is derived
  // from this.
  if (call->may_keep_connection) call->conn.sent_ms = MonotonicMs();
  if (replace_older_hello) {
    call->pending.remove_if([](const PendingRequest& r) { return r.is_hello; });
  }
  call->pending.push_back(std::move(hello));
  return kHelloSent;
}

int StreamSendRequest(RpcCall* call) {
  if (call->pending.empty()) return kSendNothingPending;
  PendingRequest& request = call->pending.front();
  if (!BuildStreamRequest(&request, request.command, request.body_type, request.body,
                          call->echo_text, call->via_proxy, call->proxy_auth.authorization)) {
    return kSendTooLarge;
  }
  if (request.wire.size() > kMaxPacketBytes) {
    call->reasons.failure = "the request is " + std::to_string(request.wire.size()) +
                            " bytes on the wire, more than the largest packet (" +
                            std::to_string(kMaxPacketBytes) + " bytes); nothing was sent";
    return kSendTooLarge;
  }
  const bool sent =
      SendAll(call->conn.socket, reinterpret_cast<const std::uint8_t*>(request.wire.data()),
              request.wire.size(), CallDeadlineMs(*call));
  if (call->trace.on) {
    TraceLine(call->trace, "request-sent")
        .Number("command", request.command)
        .Number("bytes", request.wire.size())
        .Number("sequence", request.sequence)
        .Text("result", sent ? "sent" : "failed");
  }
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
    PauseUnlessInterrupted(ms);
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

namespace {

// WaitReadable for `wait_ms` (never past the call's limit); with trace lines pending,
// they are written once the wait has lasted kTraceFlushAfterMs.
bool WaitForAnswer(RpcCall* call, std::int32_t wait_ms) {
  if (call->trace.pending.empty() || wait_ms <= kTraceFlushAfterMs) {
    return WaitReadable(call->conn.socket, wait_ms);
  }
  if (WaitReadable(call->conn.socket, kTraceFlushAfterMs)) return true;
  FlushTrace(call->trace);
  const std::int32_t rest = wait_ms - kTraceFlushAfterMs;
  const std::int32_t remaining = RemainingMs(*call);
  const std::int32_t left = rest < remaining ? rest : remaining;
  return left > 0 && WaitReadable(call->conn.socket, left);
}

// The statuses a proxy answers with itself: it wants credentials, or it could not
// reach the service.
bool IsProxyOwnStatus(std::int32_t status) {
  return status == 407 || status == 502 || status == 503 || status == 504;
}

std::string StatusLine(const kelo::http::response& head) {
  std::string line = head.version + " " + std::to_string(head.status);
  if (!head.reason.empty()) line += " " + head.reason;
  return line;
}

// An answer with a well-formed head that holds no reply: noted for a resend's reason,
// the trace, and the last-error text should the call fail.
void NoteUnusableAnswer(RpcCall* call, const kelo::http::response& head, std::size_t bytes,
                        const char* note, const char* what) {
  call->reasons.answer_note = note;
  call->reasons.last_unusable = std::string(what) + " (" + Quoted(StatusLine(head)) + ", " +
                                std::to_string(bytes) + " bytes)";
  if (call->trace.on) {
    TraceLine(call->trace, "answer")
        .Outside("http", StatusLine(head))
        .Number("bytes", bytes)
        .Text("reply", "none")
        .Outside("why", note);
  }
}

// A whole answer without Content-Length, ended by the connection's close: a page of
// an HTTP/1.0-style server, which is how captive portals and proxies answer with a
// page of their own. Noted with its status line and Location for the reason and the
// trace; the call then fails as for the close.
void NoteAnswerEndedByClose(RpcCall* call, const kelo::http::response& head, std::size_t bytes) {
  // The portal's address, cut: enough to recognise it, not a page of outside text.
  constexpr std::size_t kLongestLocationShown = 160;
  const std::string* const found = head.value(kelo::http::field::location);
  std::string location = found == nullptr ? std::string() : *found;
  if (location.size() > kLongestLocationShown) {
    location.resize(kLongestLocationShown);
    location += "...";
  }
  const bool own_page =
      (head.status >= 300 && head.status <= 399) || head.status == 401 || head.status == 403;
  call->reasons.answer_note = "an answer ended by closing the connection";
  call->reasons.last_unusable =
      "an answer without Content-Length ended by closing the connection (" +
      Quoted(StatusLine(head));
  if (!location.empty()) call->reasons.last_unusable += ", Location " + Quoted(location);
  call->reasons.last_unusable += ", " + std::to_string(bytes) + " bytes)";
  if (own_page) call->reasons.last_unusable += ": the page of a captive portal or a proxy";
  if (call->trace.on) {
    TraceLine line(call->trace, "answer");
    line.Outside("http", StatusLine(head));
    if (!location.empty()) line.Outside("location", location);
    line.Number("bytes", bytes).Text("reply", "none").Outside("why", "ended by close");
  }
}

}  // namespace

int StreamReceive(RpcCall* call, bool take_echo, std::uint32_t silent_ms) {
  ReceiveBuffer buffer;
  call->conn.answer_bytes = 0;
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
  // Through a proxy the answer has a second hop to make: it is never there yet.
  bool more_likely = !call->via_proxy;
  bool unframed = false;  // a proxy's answer without Content-Length, taken at its head
  const std::uint64_t silent_until = silent_ms > 0 ? MonotonicMs() + silent_ms : 0;
  for (;;) {
    const std::int32_t remaining = RemainingMs(*call);
    if (remaining <= 0) return kReceiveTimedOut;
    if (!more_likely && silent_until != 0 && buffer.size() == 0) {
      // The first byte is waited for until `silent_until` only.
      const std::uint64_t now = MonotonicMs();
      const std::uint64_t left = silent_until > now ? silent_until - now : 0;
      if (left < static_cast<std::uint64_t>(remaining)) {
        if (!WaitForAnswer(call, static_cast<std::int32_t>(left))) {
          return RemainingMs(*call) > 0 && !platform::Interrupted() ? kReceiveSilent
                                                                     : kReceiveTimedOut;
        }
        more_likely = true;
      }
    }
    if (!more_likely && !WaitForAnswer(call, remaining)) return kReceiveTimedOut;
    std::uint8_t* room = buffer.Extend(kReceiveChunkBytes);
    const long n = ReceiveSome(call->conn.socket, room, kReceiveChunkBytes);
    more_likely = n == static_cast<long>(kReceiveChunkBytes);
    if (n == kReceiveNothingReady) continue;
    if (n <= 0) {
      if (head_bytes > 0 && content_length < 0) NoteAnswerEndedByClose(call, head, buffer.size());
      return kReceiveClosed;
    }
    buffer.Grow(static_cast<std::size_t>(n));
    call->conn.answer_bytes = buffer.size();

    if (head_bytes == 0) {
      const std::int32_t h = head.parse(reinterpret_cast<const char*>(buffer.data() + parsed),
                                        static_cast<std::int32_t>(buffer.size() - parsed));
      if (h < 0) {
        // Its first line at most, as a status line would be: what answered, not what it sent.
        std::size_t shown = 0;
        while (shown < buffer.size() && shown < 48 && buffer.data()[shown] != '\r' &&
               buffer.data()[shown] != '\n') {
          ++shown;
        }
        call->reasons.bad_answer_start.assign(reinterpret_cast<const char*>(buffer.data()), shown);
        return kReceiveBadHttp;
      }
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
    // A proxy's own answer need not frame its body; its head says all there is to know,
    // and the connection cannot be used after it.
    if (head_bytes > 0 && content_length < 0 && call->via_proxy && IsProxyOwnStatus(head.status)) {
      content_length = 0;
      unframed = true;
      break;
    }
    if (buffer.size() >= kMaxPacketBytes) return kReceiveTooLarge;
  }
  const auto body_len = static_cast<std::size_t>(content_length);
  const std::size_t answer_bytes = head_bytes + body_len;
  // A hello's answer takes a round trip and next to no work of the service's.
  if (take_echo && call->may_keep_connection && call->conn.sent_ms != 0) {
    const std::uint64_t took_ms = MonotonicMs() - call->conn.sent_ms;
    if (took_ms > call->conn.round_trip_ms) call->conn.round_trip_ms = took_ms;
  }
  // Only a proxy's connection is opened again within a call; a direct one is the
  // service's to keep, but is not kept for another call when it ends, nor when bytes
  // came past the answer (they are dropped, and would be read as the next answer).
  if (call->via_proxy || call->may_keep_connection) {
    call->conn.closing = unframed || head.ends_connection();
  }
  if (buffer.size() > answer_bytes) call->conn.stray_bytes = true;
  call->conn.answered = true;  // it answered: it was not closed while idle
  if (call->via_proxy && head.status == 407) {
    call->proxy_auth.challenges.clear();
    head.for_each_value(kelo::http::field::proxy_authenticate, [call](const std::string& value) {
      if (!call->proxy_auth.challenges.empty()) call->proxy_auth.challenges += '\n';
      call->proxy_auth.challenges += value;
    });
    NoteUnusableAnswer(call, head, answer_bytes, "the proxy asks for authentication",
                       "the proxy's demand for authentication");
    return kReceiveProxyAuth;
  }
  if (call->via_proxy) ProxyAnswerAccepted(call);
  // A proxy that could not reach the service answers the hello itself, with no reply in
  // its body: the call fails as a connect to the service would.
  const auto proxy_failed = [&] {
    if (!call->via_proxy || !take_echo || !IsProxyOwnStatus(head.status) || head.status == 407) {
      return false;
    }
    call->reasons.proxy_status = StatusLine(head);
    NoteUnusableAnswer(call, head, answer_bytes, "the proxy could not reach the service",
                       "the proxy's own answer");
    return true;
  };
  if (body_len == 0 && proxy_failed()) return kReceiveProxyFailed;
  if (body_len == 0) {
    NoteUnusableAnswer(call, head, answer_bytes, "empty answer", "an empty answer");
    return kReceiveHandled;
  }

  const std::uint8_t* packet = buffer.data() + head_bytes;
  PacketHeaders headers(0, 0, call->echo_text);
  ReplyPacketView reply;
  if (!ParseReplyPacket(packet, body_len, &headers, &reply)) {
    if (proxy_failed()) return kReceiveProxyFailed;
    NoteUnusableAnswer(call, head, answer_bytes, "not a reply packet",
                       "an answer that is not a reply packet");
    return kReceiveHandled;
  }
  if (reply.facts.status == 100) {
    // A hello's own answer carries no signature (a hello carries no nonce); with status
    // 100 it ends the call. Any other sends the hello and the request again, so with a
    // verify key only a signed one is obeyed: a forged one would keep the call busy
    // until its limit.
    bool answers_hello = false;
    for (const PendingRequest& r : call->pending) {
      answers_hello =
          answers_hello || (r.is_hello && r.has_sequence && r.sequence == reply.facts.sequence);
    }
    const bool checked = RepliesMustVerify() && !(take_echo && answers_hello);
    const std::string refused = checked
                                    ? CheckStatus100Reply(*call, reply.payload, reply.payload_len,
                                                          reply.facts, headers.reply_header)
                                    : std::string();
    if (call->trace.on) {
      TraceLine line(call->trace, "reply");
      line.Number("status", 100)
          .Number("sequence", reply.facts.sequence)
          .Number("bytes", answer_bytes);
      if (checked) line.Text("signature", refused.empty() ? "verified" : "refused");
    }
    if (!refused.empty()) {
      call->reasons.reply_refused = refused;
      call->reasons.answer_note = "a refused status 100";
      return kReceiveHandled;
    }
    call->reasons.answer_note = "status 100";
    call->reasons.last_unusable =
        "status 100 (the service did not accept the echo text it was sent)";
    return kReceiveStatus100;
  }
  // Every later request sends the echo text back: a long one is bytes of whoever
  // answered the hello's choosing in each of them, and could make them too large.
  if (take_echo && headers.reply_header.echo_text().size() > kLongestEchoTextBytes) {
    call->reasons.echo_refused =
        "the echo text was " + std::to_string(headers.reply_header.echo_text().size()) +
        " bytes, more than the " + std::to_string(kLongestEchoTextBytes) + " an echo text may be";
    const std::string what = "an answer to the hello whose echo text was not taken";
    NoteUnusableAnswer(call, head, answer_bytes, "echo text too long", what.c_str());
    return kReceiveHandled;
  }
  if (take_echo) call->echo_text = headers.reply_header.echo_text();
  // A call its host cancelled hands nothing more to the host.
  if (platform::Interrupted()) return kReceiveTimedOut;
  const std::size_t pending_before = call->pending.size();
  const bool answers_first = !call->pending.empty() && call->pending.front().has_sequence &&
                             call->pending.front().sequence == reply.facts.sequence;
  DispatchReply(call, reply.payload, reply.payload_len, reply.facts, headers.reply_header);
  const bool matched = call->pending.size() < pending_before;
  call->reasons.answer_note = !matched        ? "a reply that matched no pending request"
                              : answers_first ? "a reply"
                                              : "a reply to another request";
  if (call->trace.on) {
    TraceLine line(call->trace, take_echo ? "hello-answer" : "reply");
    line.Outside("http", StatusLine(head))
        .Number("status", reply.facts.status)
        .Number("sequence", reply.facts.sequence)
        .Number("bytes", answer_bytes)
        .Text("matched", matched ? "yes" : "no");
    if (RepliesMustVerify() && matched && !take_echo) {
      line.Text("signature", call->reasons.reply_refused.empty() ? "verified" : "refused");
    }
    if (take_echo)
      line.Text("echo", headers.reply_header.echo_text().empty() ? "absent" : "present");
  }
  return kReceiveHandled;
}

}  // namespace tarvo
