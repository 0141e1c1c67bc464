#include "rpc/proxy_engine.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/helper_thread.h"
#include "proxy/auth_state.h"
#include "proxy/challenge.h"
#include "proxy/proxy_auth_testing.h"
#include "rpc/call.h"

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

void TraceAuth(RpcCall* call, const std::string& scheme) {
  if (!call->trace.on) return;
  TraceLine(call->trace, "proxy-auth")
      .Text("scheme", scheme)
      .Number("round", call->proxy_auth.rounds);
}

std::string UserText(const ProxyEndpoint& proxy) {
  return proxy.has_credentials() ? " for the user " + Quoted(proxy.user) : std::string();
}

std::atomic<ProxyAuthStarter> proxy_auth_for_testing{nullptr};

bool Answerable(const char* scheme) {
  return proxy_auth_for_testing.load(std::memory_order_acquire) != nullptr ||
         CanAuthenticate(scheme);
}

// One step of a handshake in the system's package: start it when there is none yet,
// then make the next token. Shared by the call that waits for it and the helper thread
// that runs it; whichever lets go last frees it, and with it the handshake of a call
// that stopped waiting.
struct AuthStep {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::string scheme;
  ProxyEndpoint proxy;
  std::string challenge;
  ProxyAuthStarter start = StartProxyAuth;
  std::unique_ptr<ProxyAuthenticator> auth;  // in: the handshake going on, if any; out: it
  bool made = false;                         // out: a token was made
  std::string token;
  std::string error;
};

void RunAuthStep(AuthStep* step) {
  std::unique_ptr<ProxyAuthenticator> auth = std::move(step->auth);
  bool made = false;
  std::string token;
  std::string error;
  try {
    if (auth == nullptr) auth = step->start(step->scheme, step->proxy, &error);
    if (auth != nullptr) made = auth->NextToken(step->challenge, &token, &error);
  } catch (...) {
    made = false;
    error = "out of memory";
  }
  {
    std::lock_guard<std::mutex> lock(step->mutex);
    step->auth = std::move(auth);
    step->made = made;
    step->token = std::move(token);
    step->error = std::move(error);
    step->done = true;
  }
  step->done_cv.notify_all();
}

enum class StepResult { kToken, kFailed, kTimedOut };

// Runs one step for `scheme` with the handshake *auth (null: a new one) on a helper
// thread, and waits for it until the call's deadline: a package may block far longer
// than any limit (Negotiate's Kerberos looking for a domain controller that no name
// server answers for). kToken with *token; kFailed with *error; kTimedOut with *auth
// left null (the handshake stays with the thread, which frees it when it ends).
StepResult AuthStepUntilDeadline(RpcCall* call, const std::string& scheme,
                                 const std::string& challenge,
                                 std::unique_ptr<ProxyAuthenticator>* auth, std::string* token,
                                 std::string* error) {
  auto step = std::make_shared<AuthStep>();
  step->scheme = scheme;
  step->proxy = call->proxy;
  step->challenge = challenge;
  step->auth = std::move(*auth);
  if (const ProxyAuthStarter start = proxy_auth_for_testing.load(std::memory_order_acquire))
    step->start = start;
  // Whatever waited until now is written first: the step may take the rest of the limit.
  if (!call->trace.pending.empty()) FlushTrace(call->trace);
  std::thread helper;
  if (!platform::StartHelperThread([step] { RunAuthStep(step.get()); }, &helper)) {
    *error = "no thread could be started for it";
    return StepResult::kFailed;
  }
  bool done = false;
  bool made = false;
  {
    std::unique_lock<std::mutex> lock(step->mutex);
    done = platform::WaitForHelper(step->done_cv, lock, CallDeadlineMs(*call),
                                   [&step] { return step->done; });
    if (done) {
      *auth = std::move(step->auth);
      made = step->made;
      *token = std::move(step->token);
      *error = std::move(step->error);
    }
  }
  platform::FinishWaitingFor(&helper, done);
  if (!done) return StepResult::kTimedOut;
  return made ? StepResult::kToken : StepResult::kFailed;
}

// Why a call ended inside the system's package, and which package it was.
std::string TimedOutInPackage(const RpcCall& call, const std::string& scheme,
                              std::uint64_t started_ms, const std::string& peer) {
  std::string text = "the time limit of " + std::to_string(call.time_limit_ms) +
                     " ms ran out while this system's " + scheme +
                     " package (SSPI) was making the token for " + peer + ", after " +
                     std::to_string(MonotonicMs() - started_ms) + " ms in it";
  if (EqualNoCase(scheme, "Negotiate")) {
    text +=
        " (Negotiate tries Kerberos first, which looks for the domain's controllers "
        "through the name server)";
  }
  return text;
}

void TraceAuthTimedOut(RpcCall* call, const std::string& scheme, std::uint64_t started_ms) {
  if (!call->trace.on) return;
  TraceLine(call->trace, "proxy-auth")
      .Text("scheme", scheme)
      .Number("round", call->proxy_auth.rounds)
      .Text("result", "timed-out")
      .Number("ms", MonotonicMs() - started_ms);
}

// Whether credentials name their domain ("DOMAIN\user", "user@domain").
bool NamesDomain(const ProxyEndpoint& proxy) {
  return proxy.user.find('\\') != std::string::npos || proxy.user.find('@') != std::string::npos;
}

}  // namespace

void UseRoute(RpcCall* call, std::size_t index) {
  call->route_index = index;
  const Route& route = call->routes.routes[index];
  call->via_proxy = !route.direct;
  call->proxy = route.proxy;
  call->proxy_auth.authorization.clear();
  call->conn.proxy_handshake.reset();
  call->proxy_auth.scheme.clear();
  call->proxy_auth.challenges.clear();
  call->proxy_auth.offered_basic = false;
  call->reasons.proxy_status.clear();
  call->conn.closing = false;
  if (call->via_proxy && call->proxy.has_credentials() && ProxyAskedForBasic(call->proxy)) {
    call->proxy_auth.scheme = "Basic";
    call->proxy_auth.authorization = "Basic " + BasicCredentials(call->proxy);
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

void SetProxyAuthForTesting(ProxyAuthStarter start) {
  proxy_auth_for_testing.store(start, std::memory_order_release);
}

ProxyAuthOutcome AnswerProxyChallenge(RpcCall* call) {
  const std::vector<Challenge> offered = ParseChallenges(call->proxy_auth.challenges);
  const std::string peer = PeerText(*call);
  if (++call->proxy_auth.rounds > kMostProxyAuthRounds) {
    call->reasons.failure = peer + " kept asking for authentication (" + OfferedText(offered) +
                            ") after " + std::to_string(kMostProxyAuthRounds) + " answers" +
                            UserText(call->proxy);
    return kProxyAuthFailed;
  }
  if (Offered(offered, "Basic") != nullptr) call->proxy_auth.offered_basic = true;
  // Basic with the setting's credentials, when the proxy offered it and it was not
  // given yet in this call.
  const auto answer_basic = [&]() {
    if (!call->proxy_auth.offered_basic || !call->proxy.has_credentials() ||
        call->proxy_auth.scheme == "Basic") {
      return false;
    }
    call->conn.proxy_handshake.reset();
    call->proxy_auth.scheme = "Basic";
    call->proxy_auth.authorization = "Basic " + BasicCredentials(call->proxy);
    NoteProxyAskedForBasic(call->proxy);
    TraceAuth(call, "Basic");
    return true;
  };
  // A handshake in progress goes on with the proxy's token for its scheme.
  if (call->conn.proxy_handshake != nullptr) {
    const std::string scheme = call->proxy_auth.scheme;
    const Challenge* c = Offered(offered, scheme.c_str());
    if (c == nullptr || c->token.empty()) {
      call->reasons.failure = peer + " refused the " + scheme + " credentials" +
                              UserText(call->proxy) + " (it asks for " + OfferedText(offered) + ")";
      if (answer_basic()) {
        call->reasons.failure.clear();
        return kProxyAuthAnswered;
      }
      return kProxyAuthFailed;
    }
    std::string token;
    std::string error;
    const std::uint64_t started_ms = MonotonicMs();
    const StepResult r =
        AuthStepUntilDeadline(call, scheme, c->token, &call->conn.proxy_handshake, &token, &error);
    if (r == StepResult::kTimedOut) {
      TraceAuthTimedOut(call, scheme, started_ms);
      call->reasons.failure = TimedOutInPackage(*call, scheme, started_ms, peer);
      return kProxyAuthTimedOut;
    }
    if (r == StepResult::kFailed) {
      call->conn.proxy_handshake.reset();
      if (answer_basic()) return kProxyAuthAnswered;
      call->reasons.failure = "the " + scheme + " handshake with " + peer +
                              " failed here, in this system's " + scheme +
                              " package (SSPI): " + error;
      return kProxyAuthFailed;
    }
    call->proxy_auth.authorization = scheme + " " + token;
    TraceAuth(call, scheme);
    return kProxyAuthAnswered;
  }
  if (call->proxy_auth.scheme == "Basic" && !call->proxy_auth.authorization.empty()) {
    call->reasons.failure = peer + " refused the Basic credentials" + UserText(call->proxy);
    return kProxyAuthFailed;
  }
  std::string reasons;
  // Without a domain Negotiate can only fall back to NTLM, after Kerberos has looked
  // for one: NTLM at once saves that search.
  const bool ntlm_first = call->proxy.has_credentials() && !NamesDomain(call->proxy);
  const char* const order[] = {ntlm_first ? "NTLM" : "Negotiate",
                               ntlm_first ? "Negotiate" : "NTLM"};
  for (const char* scheme : order) {
    if (Offered(offered, scheme) == nullptr || !Answerable(scheme)) continue;
    std::string error;
    std::string token;
    std::unique_ptr<ProxyAuthenticator> auth;
    const std::uint64_t started_ms = MonotonicMs();
    const StepResult r = AuthStepUntilDeadline(call, scheme, std::string(), &auth, &token, &error);
    if (r == StepResult::kTimedOut) {
      TraceAuthTimedOut(call, scheme, started_ms);
      call->reasons.failure = TimedOutInPackage(*call, scheme, started_ms, peer);
      return kProxyAuthTimedOut;
    }
    if (r == StepResult::kToken) {
      call->conn.proxy_handshake = std::move(auth);
      call->proxy_auth.scheme = scheme;
      call->proxy_auth.authorization = std::string(scheme) + " " + token;
      TraceAuth(call, scheme);
      return kProxyAuthAnswered;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += std::string(scheme) + ": " + error;
  }
  if (answer_basic()) return kProxyAuthAnswered;
  call->reasons.failure = peer + " asks for authentication (" + OfferedText(offered) + ") and ";
  if (!reasons.empty()) {
    call->reasons.failure +=
        "none could be given: this system's packages (SSPI) failed here: " + reasons;
  } else if (!call->proxy.has_credentials()) {
    call->reasons.failure += "the proxy setting holds no user and password";
  } else {
    call->reasons.failure += "this system cannot answer any scheme it offers";
  }
  return kProxyAuthFailed;
}

void DropProxyHandshake(RpcCall* call) {
  if (call->conn.proxy_handshake == nullptr) return;
  call->conn.proxy_handshake.reset();
  call->proxy_auth.authorization.clear();
  call->proxy_auth.scheme.clear();
}

void ProxyAnswerAccepted(RpcCall* call) {
  // The connection is authenticated now; a new challenge on it starts a new handshake.
  DropProxyHandshake(call);
}

}  // namespace tarvo
