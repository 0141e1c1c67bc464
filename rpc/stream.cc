#include "rpc/stream.h"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "http/vocabulary.h"
#include "net/address.h"
#include "rpc/connection_pool.h"
#include "rpc/proxy_engine.h"
#include "rpc/reply_check.h"
#include "wire/compiled_envelope_key.h"
#include "wire/envelope.h"
#include "wire/packet.h"

namespace tarvo {

std::atomic<std::uint32_t> StreamSequence{1000};

namespace {

// Room for the HTTP head in front of the packet.
constexpr std::size_t kHeadReserveBytes = 256;

// The longest echo text taken from a hello's answer; the service's are 16 bytes.
constexpr std::size_t kLongestEchoTextBytes = 4096;

// A server text is a host name or a dotted address. A blank or a control byte in it
// could split the request's Host line or smuggle a field into it. Empty when the text
// is usable, else the rule it breaks, for the last-error text.
std::string UnusableServerText(const std::string& server) {
  if (server.empty()) return "the server text is empty";
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < server.size(); ++i) {
    const auto b = static_cast<unsigned char>(server[i]);
    if (b > 0x20 && b != 0x7F) continue;
    const std::string position = " at position " + std::to_string(i + 1) + " (counting from 1)";
    if (b == 0x20) return "the server text " + Quoted(server) + " holds a blank" + position;
    const char escaped[] = {'\\', 'x', kDigits[b >> 4], kDigits[b & 0x0F], '\0'};
    return "the server text " + Quoted(server) + " holds the control byte " + escaped + position;
  }
  return std::string();
}

// "Connection refused (ECONNREFUSED 111)"-style facts of an OS error, for the trace
// ("ECONNREFUSED 111 connection refused") and the last-error text.
std::string ErrorForTrace(int os_error) {
  const SocketErrorText e = DescribeSocketError(os_error);
  std::string out = std::string(e.name) + " " + std::to_string(os_error);
  if (*e.text != '\0') out += std::string(" ") + e.text;
  return out;
}
std::string ErrorForText(int os_error) {
  const SocketErrorText e = DescribeSocketError(os_error);
  const std::string code = std::string(e.name) + " " + std::to_string(os_error);
  return *e.text != '\0' ? std::string(e.text) + " (" + code + ")" : code;
}

// The answer the filter takes when it passes over all: the first IPv4 one, else the
// first.
IpAddress FirstTakenWhenAllRejected(const std::vector<IpAddress>& answers) {
  for (const IpAddress& a : answers) {
    if (a.is_ipv4()) return a;
  }
  return answers.empty() ? IpAddress() : answers.front();
}

// Traces the lookup's answers and notes in the call why it gave no address, or that
// the filter passed over every answer.
void NoteLookup(RpcCall* call, const ResolveReport& report) {
  // Nothing to say, and nothing built, unless someone listens, no address came of it,
  // or the filter passed over every answer to a name.
  const bool no_address = call->stream_address.ip.IsUnspecified();
  if (!call->trace.on && !no_address) {
    if (report.numeric) return;
    bool all_rejected = true;
    for (const auto& a : report.answers)
      all_rejected = all_rejected && AddressFilterRule(a) != nullptr;
    if (!all_rejected) return;
  }
  const std::string name = Quoted(call->server);
  if (report.malformed) {
    if (call->trace.on)
      TraceLine(call->trace, "lookup").Outside("server", call->server).Word("malformed-address");
    call->failure =
        ServerTextHoldsPort(call->server.c_str())
            ? "the server text " + name +
                  " holds a port: a port is not part of the server text; the library calls "
                  "port 80 (an IPv6 address goes bare or in brackets, \"[2001:db8::1]\")"
            : "the server text " + name + " is not a valid IPv6 address";
    return;
  }
  if (!report.numeric && !report.answered) {
    if (call->trace.on) {
      TraceLine(call->trace, "lookup")
          .Outside("name", call->server)
          .Text("result", "no-answer-in-time");
    }
    call->failure = "the lookup of " + name + " gave no answer within the time limit of " +
                    std::to_string(call->time_limit_ms) + " ms";
    return;
  }
  if (!report.numeric && !report.found) {
    if (call->trace.on) {
      TraceLine(call->trace, "lookup").Outside("name", call->server).Text("result", "failed");
    }
    call->failure = "the lookup of " + name + " failed (no such name, or no address)";
    return;
  }
  // Each family's answers as the filter walked them: up to the first it took.
  std::string rejected;
  bool all_rejected = true;
  for (const IpAddress::Family family : {IpAddress::Family::kIpv4, IpAddress::Family::kIpv6}) {
    for (const IpAddress& a : report.answers) {
      if (a.family != family) continue;
      const char* rule = AddressFilterRule(a);
      if (call->trace.on) {
        TraceLine line(call->trace, "lookup");
        if (report.numeric) {
          line.Word("numeric");
        } else {
          line.Outside("name", call->server);
        }
        line.Text("answer", IpText(a));
        if (rule != nullptr) {
          line.Text("passed-over", rule);
        } else {
          line.Word("taken");
        }
      }
      if (rule == nullptr) {
        all_rejected = false;
        break;
      }
      if (!rejected.empty()) rejected += ", ";
      rejected += IpText(a) + " (" + rule + ")";
    }
  }
  if (all_rejected && !report.numeric) {
    call->lookup_note = "every address of " + name +
                        " was passed over by the address filter: " + rejected +
                        "; the first was used";
  }
  if (no_address) {
    const std::string first = report.answers.empty() ? "" : IpText(report.answers.front());
    if (report.numeric) {
      call->failure = "the server text " + name + " is the address " + first;
    } else if (all_rejected) {
      call->failure = "every address of " + name +
                      " was passed over by the address filter: " + rejected + "; the first, " +
                      IpText(FirstTakenWhenAllRejected(report.answers)) + ", cannot be called";
    } else {
      call->failure = "the lookup of " + name + " answered " + first;
    }
  }
}

// Resolves the call's proxy into stream_address; false, with the reason in the call,
// when it has no address.
bool LookUpProxy(RpcCall* call) {
  ResolveReport report;
  ResolveProxyHost(call->proxy.host.c_str(), call->proxy.port, &call->stream_address,
                   CallDeadlineMs(*call), &report);
  const std::string name = Quoted(call->proxy.host);
  if (call->trace.on) {
    TraceLine line(call->trace, "lookup");
    line.Text("proxy", call->proxy.host);
    if (report.numeric) {
      line.Word("numeric");
    } else if (!report.answered) {
      line.Text("result", "no-answer-in-time");
    } else if (!report.found) {
      line.Text("result", "failed");
    } else {
      line.Text("answer", IpText(report.answers.front()));
    }
  }
  if (!call->stream_address.ip.IsUnspecified()) return true;
  if (!report.numeric && !report.answered) {
    call->failure = "the lookup of the proxy " + name +
                    " gave no answer within the time limit of " +
                    std::to_string(call->time_limit_ms) + " ms";
  } else if (!report.numeric && !report.found) {
    call->failure =
        "the lookup of the proxy " + name + " failed (no such name, or no IPv4 address)";
  } else {
    call->failure = "the proxy " + name + " is the address 0.0.0.0";
  }
  return false;
}

// Whether the server text is a name to look up, not an address written out (or a
// malformed one).
bool IsName(const std::string& server) {
  IpAddress ignored;
  return ParseServerText(server.c_str(), &ignored) == ServerTextKind::kName;
}

// Connects to the first of the lookup's addresses of both families to answer, and
// traces every attempt.
int RaceConnects(RpcCall* call, const ResolveReport& report) {
  WaitNotice flush;
  flush.after_ms = kTraceFlushAfterMs;
  flush.notify = [](void* trace) { FlushTrace(*static_cast<CallTrace*>(trace)); };
  flush.context = &call->trace;
  std::size_t winner = 0;
  std::vector<ConnectAttempt> attempts;
  const std::uint64_t start = MonotonicMs();
  call->stream_socket = ConnectFirst(
      report.candidates, static_cast<std::uint32_t>(call->time_limit_ms), CallDeadlineMs(*call),
      &winner, &attempts, call->trace.pending.empty() ? nullptr : &flush);
  const std::uint64_t total_ms = MonotonicMs() - start;
  const bool connected = call->stream_socket != kInvalidSocket;
  if (connected) call->stream_address = report.candidates[winner];
  if (call->trace.on) {
    for (const ConnectAttempt& a : attempts) {
      TraceLine line(call->trace, "connect");
      line.Text("address", EndpointText(a.address)).Number("ms", a.ms);
      if (a.started_ms > 0) line.Number("started-after-ms", a.started_ms);
      switch (a.outcome) {
        case ConnectAttempt::Outcome::kConnected:
          line.Text("result", "connected");
          break;
        case ConnectAttempt::Outcome::kTimedOut:
          line.Text("result", "timed-out");
          break;
        case ConnectAttempt::Outcome::kAbandoned:
          line.Text("result", "abandoned");
          break;
        case ConnectAttempt::Outcome::kFailed:
          if (a.no_socket) {
            line.Text("result", "no-socket");
          } else {
            line.Text("result", "failed").Outside("error", ErrorForTrace(a.os_error));
          }
          break;
      }
    }
  }
  if (connected) return kSetupConnected;
  bool any_timed_out = false;
  bool all_no_socket = true;
  std::string why;
  for (const ConnectAttempt& a : attempts) {
    any_timed_out = any_timed_out || a.outcome == ConnectAttempt::Outcome::kTimedOut;
    all_no_socket = all_no_socket && a.no_socket;
    if (!why.empty()) why += "; ";
    if (a.outcome == ConnectAttempt::Outcome::kTimedOut) {
      why += EndpointText(a.address) + " got no answer within " + std::to_string(a.ms) + " ms";
    } else if (a.no_socket) {
      why += EndpointText(a.address) + ": no socket (" + ErrorForText(a.os_error) + ")";
    } else {
      why += EndpointText(a.address) + " failed after " + std::to_string(a.ms) +
             " ms: " + ErrorForText(a.os_error);
    }
  }
  if (attempts.size() < report.candidates.size()) {
    why += "; the connect wait ended before ";
    for (std::size_t i = attempts.size(); i < report.candidates.size(); ++i) {
      if (i > attempts.size()) why += ", ";
      why += EndpointText(report.candidates[i]);
    }
    why += " was tried";
    any_timed_out = true;
  }
  call->failure = "connect to " + Quoted(call->server) + " failed after " +
                  std::to_string(total_ms) + " ms at every address: " + why;
  if (!attempts.empty() && all_no_socket && !any_timed_out) {
    if (call->trace.on) Trace(call->trace, "socket result=failed");
    return kSetupNoSocket;
  }
  return any_timed_out ? kSetupConnectTimedOut : kSetupConnectFailed;
}

}  // namespace

std::string EndpointText(const RpcCall& call) { return EndpointText(call.stream_address); }

bool BuildStreamRequest(PendingRequest* request, std::uint32_t command, std::uint32_t body_type,
                        const std::string& body, const std::string& echo_text, bool proxy_form,
                        const std::string& proxy_authorization) {
  request->sequence = StreamSequence.fetch_add(1, std::memory_order_relaxed);
  request->has_sequence = true;

  std::string enciphered;
  if (!EncipherBody(body, kCompiledEnvelopeKey, &enciphered)) return false;

  PacketHeaders headers(command, request->client_id, echo_text);
  // A hello's reply reaches no host and is not checked: it goes without a nonce, and
  // the service does not sign its answer.
  if (!request->is_hello) AddRequestNonce(&headers.request_header, &request->nonce);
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
    // An IPv6 address keeps its brackets in the Host field, where a colon begins the port.
    if (!url.host.empty())
      head.set_host(url.bracketed_host ? "[" + url.host + "]" : url.host, url.port());
    if (proxy_form && !url.host.empty()) {
      head.target = "http://" + *head.value(kelo::http::field::host) + head.target;
    }
  }
  if (!proxy_authorization.empty())
    head.set(kelo::http::field::proxy_authorization, proxy_authorization);
  head.set_content_length(static_cast<std::int64_t>(packet.size()));

  request->wire.clear();
  request->wire.reserve(packet.size() + kHeadReserveBytes);
  head.append_to(request->wire);
  request->wire += packet;
  return true;
}

int StreamSetup(RpcCall* call) {
  // An unusable server text never reaches the resolver.
  if (std::string unusable = UnusableServerText(call->server); !unusable.empty()) {
    call->failure = std::move(unusable);
    if (call->trace.on)
      TraceLine(call->trace, "lookup").Outside("server", call->server).Word("unusable");
    return kSetupNoAddress;
  }
  // The lookup is bounded by the call's limit: a name server that never answers must
  // not hold the call for the resolver's own retries.
  // A lookup or a connect may wait long: what the call did so far is written first.
  const std::string& looked_up = call->via_proxy ? call->proxy.host : call->server;
  if (!call->trace.pending.empty() && IsName(looked_up)) FlushTrace(call->trace);
  // Through a proxy the server's name is the proxy's to resolve; a server address
  // written out still passes the filter, which may say it is not good.
  ResolveReport report;
  if (!call->via_proxy || !IsName(call->server)) {
    ResolveServer(call->server.c_str(), static_cast<std::uint16_t>(call->stream_port),
                  &call->stream_address, CallDeadlineMs(*call), &report);
    NoteLookup(call, report);
    if (call->stream_address.ip.IsUnspecified()) return kSetupNoAddress;
  }
  if (call->via_proxy && !LookUpProxy(call)) return kSetupNoAddress;
  if (TakeIdleConnection(call)) return kSetupConnected;
  const bool race = !call->via_proxy && report.candidates.size() > 1;
  if (race) {
    // A connection kept after an earlier race may be to the other family's address.
    const StreamAddress first = call->stream_address;
    for (const StreamAddress& other : report.candidates) {
      if (other == first) continue;
      call->stream_address = other;
      if (TakeIdleConnection(call)) return kSetupConnected;
    }
    call->stream_address = first;
  }
  // With the limit already gone (a lookup that used it up) no connect is begun: one
  // begun with no time to wait would succeed or not by how fast the machine is.
  if (TimeExpired(*call)) {
    if (call->trace.on)
      TraceLine(call->trace, "connect").Text("address", EndpointText(*call)).Word("no-time-left");
    call->failure = "no time was left to connect to " + PeerText(*call);
    return kSetupConnectTimedOut;
  }
  if (race) return RaceConnects(call, report);
  call->stream_socket = CreateStreamSocket(call->stream_address.ip.family);
  if (call->stream_socket == kInvalidSocket) {
    if (call->trace.on) Trace(call->trace, "socket result=failed");
    return kSetupNoSocket;
  }
  bool timed_out = false;
  int os_error = 0;
  const auto limit_ms = static_cast<std::uint32_t>(call->time_limit_ms);
  // With trace lines pending, a connect that takes a while writes them first.
  WaitNotice flush;
  flush.after_ms = kTraceFlushAfterMs;
  flush.notify = [](void* trace) { FlushTrace(*static_cast<CallTrace*>(trace)); };
  flush.context = &call->trace;
  const std::uint64_t connect_start = MonotonicMs();
  const bool connected =
      ConnectWithLimit(call->stream_socket, call->stream_address, limit_ms, CallDeadlineMs(*call),
                       &timed_out, &os_error, call->trace.pending.empty() ? nullptr : &flush) == 0;
  if (connected && !call->trace.on) return kSetupConnected;
  const std::uint64_t connect_ms = MonotonicMs() - connect_start;
  if (call->trace.on) {
    TraceLine line(call->trace, "connect");
    line.Text("address", EndpointText(*call)).Number("ms", connect_ms);
    if (connected) {
      line.Text("result", "connected").Text("connection", "new");
    } else if (timed_out) {
      line.Text("result", "timed-out");
    } else {
      line.Text("result", "failed").Outside("error", ErrorForTrace(os_error));
    }
  }
  if (connected) return kSetupConnected;
  if (timed_out) {
    call->failure = "connect to " + PeerText(*call) + " got no answer within " +
                    std::to_string(connect_ms) + " ms";
    return kSetupConnectTimedOut;
  }
  call->failure = "connect to " + PeerText(*call) + " failed after " + std::to_string(connect_ms) +
                  " ms: " + ErrorForText(os_error);
  return kSetupConnectFailed;
}

int StreamHello(RpcCall* call) {
  PendingRequest hello;
  hello.address_text = AddressText(*call);
  hello.client_id = call->pending.empty() ? 0 : call->pending.front().client_id;
  hello.is_hello = true;
  if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string(), call->via_proxy,
                          call->proxy_authorization)) {
    return kHelloSendFailed;
  }
  const bool sent =
      SendAll(call->stream_socket, reinterpret_cast<const std::uint8_t*>(hello.wire.data()),
              hello.wire.size(), CallDeadlineMs(*call));
  if (call->trace.on) {
    TraceLine(call->trace, "hello-sent")
        .Number("bytes", hello.wire.size())
        .Number("sequence", hello.sequence)
        .Text("result", sent ? "sent" : "failed");
  }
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
                          call->echo_text, call->via_proxy, call->proxy_authorization)) {
    return kSendTooLarge;
  }
  if (request.wire.size() > kMaxPacketBytes) {
    call->failure = "the request is " + std::to_string(request.wire.size()) +
                    " bytes on the wire, more than the largest packet (" +
                    std::to_string(kMaxPacketBytes) + " bytes); nothing was sent";
    return kSendTooLarge;
  }
  const bool sent =
      SendAll(call->stream_socket, reinterpret_cast<const std::uint8_t*>(request.wire.data()),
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

namespace {

// WaitReadable for `remaining_ms`; with trace lines pending, they are written once the
// wait has lasted kTraceFlushAfterMs.
bool WaitForAnswer(RpcCall* call, std::int32_t remaining_ms) {
  if (call->trace.pending.empty() || remaining_ms <= kTraceFlushAfterMs) {
    return WaitReadable(call->stream_socket, remaining_ms);
  }
  if (WaitReadable(call->stream_socket, kTraceFlushAfterMs)) return true;
  FlushTrace(call->trace);
  const std::int32_t left = RemainingMs(*call);
  return left > 0 && WaitReadable(call->stream_socket, left);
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
  call->answer_note = note;
  call->last_unusable = std::string(what) + " (" + Quoted(StatusLine(head)) + ", " +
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
  call->answer_note = "an answer ended by closing the connection";
  call->last_unusable = "an answer without Content-Length ended by closing the connection (" +
                        Quoted(StatusLine(head));
  if (!location.empty()) call->last_unusable += ", Location " + Quoted(location);
  call->last_unusable += ", " + std::to_string(bytes) + " bytes)";
  if (own_page) call->last_unusable += ": the page of a captive portal or a proxy";
  if (call->trace.on) {
    TraceLine line(call->trace, "answer");
    line.Outside("http", StatusLine(head));
    if (!location.empty()) line.Outside("location", location);
    line.Number("bytes", bytes).Text("reply", "none").Outside("why", "ended by close");
  }
}

}  // namespace

int StreamReceive(RpcCall* call, bool take_echo) {
  ReceiveBuffer buffer;
  call->answer_bytes = 0;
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
  for (;;) {
    const std::int32_t remaining = RemainingMs(*call);
    if (remaining <= 0) return kReceiveTimedOut;
    if (!more_likely && !WaitForAnswer(call, remaining)) return kReceiveTimedOut;
    std::uint8_t* room = buffer.Extend(kReceiveChunkBytes);
    const long n = ReceiveSome(call->stream_socket, room, kReceiveChunkBytes);
    more_likely = n == static_cast<long>(kReceiveChunkBytes);
    if (n == kReceiveNothingReady) continue;
    if (n <= 0) {
      if (head_bytes > 0 && content_length < 0) NoteAnswerEndedByClose(call, head, buffer.size());
      return kReceiveClosed;
    }
    buffer.Grow(static_cast<std::size_t>(n));
    call->answer_bytes = buffer.size();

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
        call->bad_answer_start.assign(reinterpret_cast<const char*>(buffer.data()), shown);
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
  // Only a proxy's connection is opened again within a call; a direct one is the
  // service's to keep, but is not kept for another call when it ends, nor when bytes
  // came past the answer (they are dropped, and would be read as the next answer).
  if (call->via_proxy || call->may_keep_connection) {
    call->connection_closing = unframed || head.ends_connection();
  }
  if (buffer.size() > answer_bytes) call->stray_bytes = true;
  call->reused_unanswered = false;  // it answered: it was not closed while idle
  if (call->via_proxy && head.status == 407) {
    call->proxy_challenges.clear();
    head.for_each_value(kelo::http::field::proxy_authenticate, [call](const std::string& value) {
      if (!call->proxy_challenges.empty()) call->proxy_challenges += '\n';
      call->proxy_challenges += value;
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
    call->proxy_status = StatusLine(head);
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
      call->reply_refused = refused;
      call->answer_note = "a refused status 100";
      return kReceiveHandled;
    }
    call->answer_note = "status 100";
    call->last_unusable = "status 100 (the service did not accept the echo text it was sent)";
    return kReceiveStatus100;
  }
  // Every later request sends the echo text back: a long one is bytes of whoever
  // answered the hello's choosing in each of them, and could make them too large.
  if (take_echo && headers.reply_header.echo_text().size() > kLongestEchoTextBytes) {
    call->echo_refused =
        "the echo text was " + std::to_string(headers.reply_header.echo_text().size()) +
        " bytes, more than the " + std::to_string(kLongestEchoTextBytes) + " an echo text may be";
    const std::string what = "an answer to the hello whose echo text was not taken";
    NoteUnusableAnswer(call, head, answer_bytes, "echo text too long", what.c_str());
    return kReceiveHandled;
  }
  if (take_echo) call->echo_text = headers.reply_header.echo_text();
  const std::size_t pending_before = call->pending.size();
  const bool answers_first = !call->pending.empty() && call->pending.front().has_sequence &&
                             call->pending.front().sequence == reply.facts.sequence;
  DispatchReply(call, reply.payload, reply.payload_len, reply.facts, headers.reply_header);
  const bool matched = call->pending.size() < pending_before;
  call->answer_note = !matched        ? "a reply that matched no pending request"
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
      line.Text("signature", call->reply_refused.empty() ? "verified" : "refused");
    }
    if (take_echo)
      line.Text("echo", headers.reply_header.echo_text().empty() ? "absent" : "present");
  }
  return kReceiveHandled;
}

}  // namespace tarvo
