#include "rpc/connect.h"

#include <utility>
#include <vector>

#include "net/address.h"
#include "rpc/options.h"
#include "rpc/pool.h"
#include "rpc/proxy_engine.h"

namespace tarvo {
namespace {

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
  const bool no_address = call->conn.peer.ip.IsUnspecified();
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
    call->reasons.failure =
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
    call->reasons.failure = "the lookup of " + name + " gave no answer within the time limit of " +
                            std::to_string(call->time_limit_ms) + " ms";
    return;
  }
  if (!report.numeric && !report.found) {
    if (call->trace.on) {
      TraceLine(call->trace, "lookup").Outside("name", call->server).Text("result", "failed");
    }
    call->reasons.failure = "the lookup of " + name + " failed (no such name, or no address)";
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
    call->reasons.lookup_note = "every address of " + name +
                                " was passed over by the address filter: " + rejected +
                                "; the first was used";
  }
  if (no_address) {
    const std::string first = report.answers.empty() ? "" : IpText(report.answers.front());
    if (report.numeric) {
      call->reasons.failure = "the server text " + name + " is the address " + first;
    } else if (all_rejected) {
      call->reasons.failure = "every address of " + name +
                              " was passed over by the address filter: " + rejected +
                              "; the first, " + IpText(FirstTakenWhenAllRejected(report.answers)) +
                              ", cannot be called";
    } else {
      call->reasons.failure = "the lookup of " + name + " answered " + first;
    }
  }
}

// Resolves the call's proxy into stream_address; false, with the reason in the call,
// when it has no address.
bool LookUpProxy(RpcCall* call) {
  ResolveReport report;
  ResolveProxyHost(call->proxy.host.c_str(), call->proxy.port, &call->conn.peer,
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
  if (!call->conn.peer.ip.IsUnspecified()) return true;
  if (!report.numeric && !report.answered) {
    call->reasons.failure = "the lookup of the proxy " + name +
                            " gave no answer within the time limit of " +
                            std::to_string(call->time_limit_ms) + " ms";
  } else if (!report.numeric && !report.found) {
    call->reasons.failure =
        "the lookup of the proxy " + name + " failed (no such name, or no IPv4 address)";
  } else {
    call->reasons.failure = "the proxy " + name + " is the address 0.0.0.0";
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
  call->conn.socket = ConnectFirst(
      report.candidates, static_cast<std::uint32_t>(call->time_limit_ms), CallDeadlineMs(*call),
      &winner, &attempts, call->trace.pending.empty() ? nullptr : &flush);
  const std::uint64_t total_ms = MonotonicMs() - start;
  const bool connected = call->conn.socket != kInvalidSocket;
  if (connected) call->conn.peer = report.candidates[winner];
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
  call->reasons.failure = "connect to " + Quoted(call->server) + " failed after " +
                          std::to_string(total_ms) + " ms at every address: " + why;
  if (!attempts.empty() && all_no_socket && !any_timed_out) {
    if (call->trace.on) Trace(call->trace, "socket result=failed");
    return kSetupNoSocket;
  }
  return any_timed_out ? kSetupConnectTimedOut : kSetupConnectFailed;
}

// The pool's key of the call's connection: the route (direct, or the proxy and its
// user), the peer's address and the server text.
std::string PoolKey(const RpcCall& call) {
  std::string key =
      call.via_proxy ? "proxy " + ProxyAddressText(call.proxy) + " " + Quoted(call.proxy.user) + " "
                     : std::string("direct ");
  key += EndpointText(call);
  key += ' ';
  key += call.server;
  return key;
}

}  // namespace
int OpenConnection(RpcCall* call) {
  // An unusable server text never reaches the resolver.
  if (std::string unusable = UnusableServerText(call->server); !unusable.empty()) {
    call->reasons.failure = std::move(unusable);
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
                  &call->conn.peer, CallDeadlineMs(*call), &report);
    NoteLookup(call, report);
    if (call->conn.peer.ip.IsUnspecified()) return kSetupNoAddress;
  }
  if (call->via_proxy && !LookUpProxy(call)) return kSetupNoAddress;
  if (TakeIdleConnection(call)) return kSetupConnected;
  const bool race = !call->via_proxy && report.candidates.size() > 1;
  if (race) {
    // A connection kept after an earlier race may be to the other family's address.
    const StreamAddress first = call->conn.peer;
    for (const StreamAddress& other : report.candidates) {
      if (other == first) continue;
      call->conn.peer = other;
      if (TakeIdleConnection(call)) return kSetupConnected;
    }
    call->conn.peer = first;
  }
  // With the limit already gone (a lookup that used it up) no connect is begun: one
  // begun with no time to wait would succeed or not by how fast the machine is.
  if (TimeExpired(*call)) {
    if (call->trace.on)
      TraceLine(call->trace, "connect").Text("address", EndpointText(*call)).Word("no-time-left");
    call->reasons.failure = "no time was left to connect to " + PeerText(*call);
    return kSetupConnectTimedOut;
  }
  if (race) return RaceConnects(call, report);
  call->conn.socket = CreateStreamSocket(call->conn.peer.ip.family);
  if (call->conn.socket == kInvalidSocket) {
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
      ConnectWithLimit(call->conn.socket, call->conn.peer, limit_ms, CallDeadlineMs(*call),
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
    call->reasons.failure = "connect to " + PeerText(*call) + " got no answer within " +
                            std::to_string(connect_ms) + " ms";
    return kSetupConnectTimedOut;
  }
  call->reasons.failure = "connect to " + PeerText(*call) + " failed after " +
                          std::to_string(connect_ms) + " ms: " + ErrorForText(os_error);
  return kSetupConnectFailed;
}

void BeginConnectionReuse(RpcCall* call) {
  const ConnectionOptions o = CurrentConnectionOptions();
  call->may_keep_connection = o.reuse;
  call->may_send_first = o.reuse && o.echo_reuse;
}

namespace {

// Traces what the pool passed over while the call looked for a kept connection.
class TraceTake final : public PoolTakeObserver {
 public:
  explicit TraceTake(RpcCall* call) : call_(call) {}
  void ClosedPastIdleLimit(std::size_t count) override {
    if (!call_->trace.on) return;
    TraceLine(call_->trace, "idle-closed").Number("count", count).Text("why", "idle-limit");
  }
  void ClosedDead(std::uint64_t idle_ms) override {
    if (!call_->trace.on) return;
    TraceLine(call_->trace, "idle-closed")
        .Text("address", EndpointText(*call_))
        .Number("idle_ms", idle_ms)
        .Text("why", "closed-or-stray-bytes");
  }

 private:
  RpcCall* call_;
};

}  // namespace

bool TakeIdleConnection(RpcCall* call) {
  if (!call->may_keep_connection) return false;
  const std::string key = PoolKey(*call);
  TraceTake observer(call);
  std::uint64_t idle_ms = 0;
  Connection kept = TakeIdle(key, CurrentConnectionOptions().idle_ms, &observer, &idle_ms);
  if (!kept.is_open()) return false;
  if (call->trace.on) {
    TraceLine(call->trace, "connect")
        .Text("address", EndpointText(*call))
        .Text("connection", "reused")
        .Number("idle_ms", idle_ms);
  }
  call->conn = std::move(kept);
  return true;
}

bool StartsWithRequest(RpcCall* call) {
  if (!call->may_send_first || !call->conn.reused_unanswered() || call->conn.echo_text.empty()) {
    return false;
  }
  call->echo_text = call->conn.echo_text;
  call->sent_first = true;
  return true;
}

bool MayReplaceStaleConnection(const RpcCall& call) {
  return call.conn.reused_unanswered() && !call.replaced_connection &&
         call.conn.answer_bytes == 0 && !TimeExpired(call);
}

int ReplaceStaleConnection(RpcCall* call, const char* why) {
  call->replaced_connection = true;
  call->sent_first = false;
  call->echo_text.clear();
  call->pending.remove_if([](const PendingRequest& r) { return r.is_hello; });
  return Reconnect(
      call, why,
      "the reused connection to " + PeerText(*call) + " was closed while idle, and a new one ");
}

bool MayKeepConnection(const RpcCall& call) {
  const ConnectionOptions o = CurrentConnectionOptions();
  return call.may_keep_connection && o.reuse && o.idle_ms > 0 && !call.conn.closing &&
         !call.conn.stray_bytes && call.pending.empty();
}

void ReleaseConnection(RpcCall* call, bool succeeded) {
  if (!call->conn.is_open()) return;
  if (!succeeded || !MayKeepConnection(*call)) {
    call->conn.Close();
    return;
  }
  // A kept connection keeps the key it was taken with; its route and peer are the same.
  if (!call->conn.reused) call->conn.key = PoolKey(*call);
  // Set once, when first kept: a call that keeps nothing makes no system call for it.
  // Without them the connection is kept all the same; a silence is then found out by
  // the wait for the next hello's answer.
  if (!call->conn.keep_alive) {
    call->conn.keep_alive = SetKeepAlive(call->conn.socket, kKeepAliveIdleSeconds,
                                         kKeepAliveIntervalSeconds, kKeepAliveProbes);
  }
  call->conn.echo_text = call->echo_text;
  call->conn.proxy_handshake.reset();
  GiveIdle(std::move(call->conn));
}

int Reconnect(RpcCall* call, const char* replaces, const std::string& failure_lead) {
  DropProxyHandshake(call);
  call->conn.Close();
  call->conn.socket = CreateStreamSocket(call->conn.peer.ip.family);
  if (call->conn.socket == kInvalidSocket) {
    call->reasons.failure = "no socket could be created for a new connection to " + PeerText(*call);
    return kSetupConnectFailed;
  }
  bool timed_out = false;
  int os_error = 0;
  const std::uint64_t start = MonotonicMs();
  const bool connected = ConnectWithLimit(call->conn.socket, call->conn.peer,
                                          static_cast<std::uint32_t>(call->time_limit_ms),
                                          CallDeadlineMs(*call), &timed_out, &os_error) == 0;
  const std::uint64_t ms = MonotonicMs() - start;
  if (call->trace.on) {
    TraceLine line(call->trace, "connect");
    line.Text("address", EndpointText(*call)).Number("ms", ms);
    if (replaces == nullptr) line.Word("again");
    line.Text("result", connected ? "connected" : timed_out ? "timed-out" : "failed");
    if (replaces != nullptr) line.Text("connection", "new").Text("replaces", replaces);
  }
  if (connected) return kSetupConnected;
  call->reasons.failure =
      failure_lead + (timed_out ? "got no answer within " + std::to_string(ms) + " ms"
                                : "failed after " + std::to_string(ms) + " ms");
  return timed_out ? kSetupConnectTimedOut : kSetupConnectFailed;
}

int ReopenProxyConnection(RpcCall* call) {
  return Reconnect(call, nullptr,
                   "the new connection to " + PeerText(*call) + " after it closed the last one ");
}

}  // namespace tarvo
