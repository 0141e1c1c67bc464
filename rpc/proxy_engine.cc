#include "rpc/proxy_engine.h"

#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "rpc/stream.h"

namespace tarvo {
namespace {

// Answers to challenges one call gives at most: a handshake takes two, Basic one, and a
// proxy that closes the connection after each of them may cost a new start or two.
constexpr std::uint32_t kMostProxyAuthRounds = 6;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool ContainsNoCase(const std::string& text, const char* word) {
  std::string lower;
  for (const char c : text) lower += Lower(c);
  return lower.find(word) != std::string::npos;
}

// Each "name: value" line of a head after its first line, with the name as it came.
template <typename Visit>
void ForEachField(const char* head, std::size_t head_len, Visit visit) {
  std::size_t i = 0;
  while (i < head_len && head[i] != '\n') ++i;  // the status line
  while (++i < head_len) {
    std::size_t end = i;
    while (end < head_len && head[end] != '\n') ++end;
    std::size_t line_end = end;
    if (line_end > i && head[line_end - 1] == '\r') --line_end;
    const std::string line(head + i, line_end - i);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
      std::size_t v_end = line.size();
      while (v_end > v && (line[v_end - 1] == ' ' || line[v_end - 1] == '\t')) --v_end;
      visit(line.substr(0, colon), line.substr(v, v_end - v));
    }
    i = end;
  }
}

struct Challenge {
  std::string scheme;
  std::string token;  // what follows the scheme: a handshake's token, or Basic's realm
};

// Whether `text` is a token68 (the form of a handshake's token): base64 characters,
// then '=' padding only.
bool IsToken68(const std::string& text) {
  std::size_t i = 0;
  auto token_char = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (i < text.size() && token_char(text[i])) ++i;
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

// The challenges of "Proxy-Authenticate" fields, one field value per line. A field may
// hold several, separated by commas that are not inside quotes ("Basic realm=\"a, b\",
// NTLM"); an item "name=value" is a parameter of the challenge before it.
std::vector<Challenge> ParseChallenges(const std::string& fields) {
  std::vector<std::string> items;
  std::string item;
  bool quoted = false;
  for (const char c : fields + "\n") {
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ',' || c == '\n')) {
      std::size_t b = 0;
      std::size_t e = item.size();
      while (b < e && (item[b] == ' ' || item[b] == '\t')) ++b;
      while (e > b && (item[e - 1] == ' ' || item[e - 1] == '\t')) --e;
      if (e > b) items.push_back(item.substr(b, e - b));
      item.clear();
      if (c == '\n') quoted = false;
      continue;
    }
    item += c;
  }
  std::vector<Challenge> out;
  for (const std::string& i : items) {
    const std::size_t space = i.find_first_of(" \t");
    if (space == std::string::npos) {
      if (i.find('=') != std::string::npos) continue;  // a parameter
      out.push_back(Challenge{i, std::string()});
      continue;
    }
    Challenge c{i.substr(0, space), std::string()};
    std::size_t rest = space;
    while (rest < i.size() && (i[rest] == ' ' || i[rest] == '\t')) ++rest;
    if (IsToken68(i.substr(rest))) c.token = i.substr(rest);
    out.push_back(std::move(c));
  }
  return out;
}

const Challenge* Offered(const std::vector<Challenge>& challenges, const char* scheme) {
  for (const Challenge& c : challenges) {
    if (EqualNoCase(c.scheme, scheme)) return &c;
  }
  return nullptr;
}

// The schemes a proxy offered, for a reason text. A scheme is a token; one that is not
// is the proxy's own text and goes quoted, so that it cannot pass for the library's words.
std::string OfferedText(const std::vector<Challenge>& challenges) {
  const auto is_token = [](const std::string& text) {
    for (const char c : text) {
      const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      if (!alnum && (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) {
        return false;
      }
    }
    return !text.empty();
  };
  std::string out;
  for (const Challenge& c : challenges) {
    if (!out.empty()) out += ", ";
    out += is_token(c.scheme) ? c.scheme : Quoted(c.scheme);
  }
  return out.empty() ? std::string("no scheme") : out;
}

// The proxies that asked for Basic in this process, by "host:port": the calls after
// send their credentials with the first request, and save a round trip each. Never
// destroyed, like the other tables of the process.
struct BasicProxies {
  std::mutex mutex;
  std::set<std::string> asked;
};
BasicProxies& Basic() {
  static BasicProxies* const basic = new BasicProxies;
  return *basic;
}

void TraceAuth(RpcCall* call, const std::string& scheme) {
  if (!call->trace.on) return;
  TraceLine(call->trace, "proxy-auth")
      .Text("scheme", scheme)
      .Number("round", call->proxy_auth_rounds);
}

std::string UserText(const ProxyEndpoint& proxy) {
  return proxy.has_credentials() ? " for the user " + Quoted(proxy.user) : std::string();
}

}  // namespace

std::string PeerText(const RpcCall& call) {
  return call.via_proxy ? "the proxy " + EndpointText(call) : EndpointText(call);
}

void UseRoute(RpcCall* call, std::size_t index) {
  call->route_index = index;
  const Route& route = call->routes.routes[index];
  call->via_proxy = !route.direct;
  call->proxy = route.proxy;
  call->proxy_authorization.clear();
  call->proxy_auth.reset();
  call->proxy_auth_scheme.clear();
  call->proxy_challenges.clear();
  call->proxy_status.clear();
  call->connection_closing = false;
  if (call->via_proxy && call->proxy.has_credentials()) {
    BasicProxies& basic = Basic();
    std::lock_guard<std::mutex> lock(basic.mutex);
    if (basic.asked.count(ProxyAddressText(call->proxy)) > 0) {
      call->proxy_auth_scheme = "Basic";
      call->proxy_authorization = "Basic " + BasicCredentials(call->proxy);
    }
  }
  if (!call->trace.on) return;
  TraceLine line(call->trace, "route");
  if (route.direct) {
    line.Word("direct");
  } else {
    line.Text("proxy", ProxyAddressText(route.proxy));
  }
  line.Text("source", route.source);
  if (call->via_proxy && call->proxy.has_credentials()) {
    line.Outside("user", call->proxy.user);
    if (!call->proxy.password.empty()) line.Text("password", "***");
  }
  if (call->routes.routes.size() > 1) {
    line.Text("entry",
              std::to_string(index + 1) + "/" + std::to_string(call->routes.routes.size()));
  }
  if (index == 0 && !call->routes.note.empty()) line.Outside("note", call->routes.note);
}

std::string ProxyChallengeFields(const char* head, std::size_t head_len) {
  std::string out;
  ForEachField(head, head_len, [&](const std::string& name, const std::string& value) {
    if (!EqualNoCase(name, "proxy-authenticate")) return;
    if (!out.empty()) out += '\n';
    out += value;
  });
  return out;
}

bool HeadEndsConnection(const char* head, std::size_t head_len) {
  bool close = false;
  bool keep_alive = false;
  ForEachField(head, head_len, [&](const std::string& name, const std::string& value) {
    if (!EqualNoCase(name, "connection") && !EqualNoCase(name, "proxy-connection")) return;
    if (ContainsNoCase(value, "close")) close = true;
    if (ContainsNoCase(value, "keep-alive")) keep_alive = true;
  });
  if (close) return true;
  const std::string start(head, head_len < 8 ? head_len : 8);
  return start == "HTTP/1.0" && !keep_alive;
}

bool AnswerProxyChallenge(RpcCall* call) {
  const std::vector<Challenge> offered = ParseChallenges(call->proxy_challenges);
  const std::string peer = PeerText(*call);
  if (++call->proxy_auth_rounds > kMostProxyAuthRounds) {
    call->failure = peer + " kept asking for authentication (" + OfferedText(offered) +
                    ") after " + std::to_string(kMostProxyAuthRounds) + " answers" +
                    UserText(call->proxy);
    return false;
  }
  // A handshake in progress goes on with the proxy's token for its scheme.
  if (call->proxy_auth != nullptr) {
    const Challenge* c = Offered(offered, call->proxy_auth_scheme.c_str());
    if (c == nullptr || c->token.empty()) {
      call->failure = peer + " refused the " + call->proxy_auth_scheme + " credentials" +
                      UserText(call->proxy) + " (it asks for " + OfferedText(offered) + ")";
      return false;
    }
    std::string token;
    std::string error;
    if (!call->proxy_auth->NextToken(c->token, &token, &error)) {
      call->failure = "the " + call->proxy_auth_scheme + " handshake with " + peer +
                      " failed: " + error;
      return false;
    }
    call->proxy_authorization = call->proxy_auth_scheme + " " + token;
    TraceAuth(call, call->proxy_auth_scheme);
    return true;
  }
  if (call->proxy_auth_scheme == "Basic" && !call->proxy_authorization.empty()) {
    call->failure = peer + " refused the Basic credentials" + UserText(call->proxy);
    return false;
  }
  std::string reasons;
  for (const char* scheme : {"Negotiate", "NTLM"}) {
    if (Offered(offered, scheme) == nullptr || !CanAuthenticate(scheme)) continue;
    std::string error;
    std::string token;
    auto auth = StartProxyAuth(scheme, call->proxy, &error);
    if (auth != nullptr && auth->NextToken(std::string(), &token, &error)) {
      call->proxy_auth = std::move(auth);
      call->proxy_auth_scheme = scheme;
      call->proxy_authorization = std::string(scheme) + " " + token;
      TraceAuth(call, scheme);
      return true;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(scheme) + ": " + error;
  }
  if (Offered(offered, "Basic") != nullptr && call->proxy.has_credentials()) {
    call->proxy_auth_scheme = "Basic";
    call->proxy_authorization = "Basic " + BasicCredentials(call->proxy);
    {
      BasicProxies& basic = Basic();
      std::lock_guard<std::mutex> lock(basic.mutex);
      basic.asked.insert(ProxyAddressText(call->proxy));
    }
    TraceAuth(call, "Basic");
    return true;
  }
  call->failure = peer + " asks for authentication (" + OfferedText(offered) + ") and ";
  if (!reasons.empty()) {
    call->failure += "none could be given: " + reasons;
  } else if (!call->proxy.has_credentials()) {
    call->failure += "the proxy setting holds no user and password";
  } else {
    call->failure += "this system cannot answer any scheme it offers";
  }
  return false;
}

namespace {

// A proxy's handshake belongs to the connection it began on.
void DropProxyHandshake(RpcCall* call) {
  if (call->proxy_auth == nullptr) return;
  call->proxy_auth.reset();
  call->proxy_authorization.clear();
  call->proxy_auth_scheme.clear();
}

}  // namespace

void ProxyAnswerAccepted(RpcCall* call) {
  // The connection is authenticated now; a new challenge on it starts a new handshake.
  DropProxyHandshake(call);
}

int ConnectAgain(RpcCall* call, const char* replaces, const std::string& failure_lead) {
  CloseSocket(&call->stream_socket);
  call->connection_closing = false;
  DropProxyHandshake(call);
  call->stream_socket = CreateStreamSocket(call->stream_address.ip.family);
  if (call->stream_socket == kInvalidSocket) {
    call->failure = "no socket could be created for a new connection to " + PeerText(*call);
    return kSetupConnectFailed;
  }
  bool timed_out = false;
  int os_error = 0;
  const std::uint64_t start = MonotonicMs();
  const bool connected =
      ConnectWithLimit(call->stream_socket, call->stream_address,
                       static_cast<std::uint32_t>(call->time_limit_ms), CallDeadlineMs(*call),
                       &timed_out, &os_error) == 0;
  const std::uint64_t ms = MonotonicMs() - start;
  if (call->trace.on) {
    TraceLine line(call->trace, "connect");
    line.Text("address", EndpointText(*call)).Number("ms", ms);
    if (replaces == nullptr) line.Word("again");
    line.Text("result", connected ? "connected" : timed_out ? "timed-out" : "failed");
    if (replaces != nullptr) line.Text("connection", "new").Text("replaces", replaces);
  }
  if (connected) return kSetupConnected;
  call->failure = failure_lead + (timed_out ? "got no answer within " + std::to_string(ms) + " ms"
                                            : "failed after " + std::to_string(ms) + " ms");
  return timed_out ? kSetupConnectTimedOut : kSetupConnectFailed;
}

int ReopenProxyConnection(RpcCall* call) {
  return ConnectAgain(
      call, nullptr, "the new connection to " + PeerText(*call) + " after it closed the last one ");
}

}  // namespace tarvo
