// Feeds what a hostile proxy may answer to the reading of its 407: the response head's
// "Proxy-Authenticate" fields, whether it ends the connection, and the answers the
// library gives to the challenges, round after round as the proxy keeps asking. The
// answers stop within their bound, an answer given is one the setting allows, and a
// refusal says why.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "rpc/call.h"
#include "rpc/proxy_engine.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const auto* head = reinterpret_cast<const char*>(data + 1);
  const std::size_t head_len = size - 1;
  const std::string fields = tarvo::ProxyChallengeFields(head, head_len);
  Check(fields.size() <= head_len);
  tarvo::HeadEndsConnection(head, head_len);

  tarvo::RpcCall call;
  call.start_time = tarvo::MonotonicMs();  // each answer is made within the call's limit
  call.time_limit_ms = 10000;
  call.via_proxy = true;
  call.proxy.host = "proxy.test";
  call.proxy.port = 3128;
  if ((data[0] & 1) != 0) {
    call.proxy.user = "user";
    call.proxy.password = "secret";
  }
  call.proxy_challenges = fields;
  int answers = 0;
  tarvo::ProxyAuthOutcome outcome;
  while ((outcome = tarvo::AnswerProxyChallenge(&call)) == tarvo::kProxyAuthAnswered) {
    ++answers;
    Check(answers <= 6);
    Check(!call.proxy_authorization.empty());
    if (call.conn.proxy_handshake == nullptr) {
      Check(call.proxy.has_credentials());
      Check(call.proxy_authorization.rfind("Basic ", 0) == 0);
    }
  }
  Check(outcome == tarvo::kProxyAuthFailed || outcome == tarvo::kProxyAuthTimedOut);
  Check(!call.reasons.failure.empty());
  // The password never shows, unless the proxy itself wrote it into its answer.
  if (fields.find("secret") == std::string::npos) {
    Check(call.reasons.failure.find("secret") == std::string::npos);
  }
  return 0;
}
