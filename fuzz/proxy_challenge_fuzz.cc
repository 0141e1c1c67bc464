// Feeds what a hostile proxy may answer to the reading of its 407: the response head
// parsed as the engine parses it, its "Proxy-Authenticate" values read into challenges,
// whether it ends the connection, and the answers the library gives to the challenges,
// round after round as the proxy keeps asking. Challenges are read field by field (a
// value's challenges do not depend on the values around it), the answers stop within
// their bound, an answer given is one the setting allows, and a refusal says why. Bytes
// that are no complete head are read as field values themselves, one per line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.h"
#include "http/vocabulary.h"
#include "proxy/challenge.h"
#include "rpc/call.h"
#include "rpc/proxy_engine.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsBlankOrLineEnd(char c) { return c == ' ' || c == '\t' || c == '\n'; }

void CheckChallenges(const std::vector<tarvo::Challenge>& challenges) {
  for (const tarvo::Challenge& c : challenges) {
    Check(!c.scheme.empty());
    for (const char b : c.scheme) Check(!IsBlankOrLineEnd(b));
    for (const char b : c.token) Check(!IsBlankOrLineEnd(b) && b != '"' && b != ',');
  }
}

bool SameChallenges(const std::vector<tarvo::Challenge>& a,
                    const std::vector<tarvo::Challenge>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].scheme != b[i].scheme || a[i].token != b[i].token) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const auto* head = reinterpret_cast<const char*>(data + 1);
  const std::size_t head_len = size - 1;

  kelo::http::response answer;
  answer.reset();
  const std::int32_t h = answer.parse(head, static_cast<std::int32_t>(head_len));
  std::string values;
  std::vector<tarvo::Challenge> by_field;
  if (h > 0 || (h == 0 && answer.is_complete())) {
    Check(static_cast<std::size_t>(h) <= head_len);
    answer.ends_connection();
    answer.for_each_value(kelo::http::field::proxy_authenticate, [&](const std::string& v) {
      Check(!v.empty() && v.find_first_of("\r\n") == std::string::npos);
      if (!values.empty()) values += '\n';
      values += v;
      for (tarvo::Challenge& c : tarvo::ParseChallenges(v)) by_field.push_back(std::move(c));
    });
    Check(values.size() <= head_len);
  } else {
    values.assign(head, head_len);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = values.find('\n', start);
      const std::string_view line =
          std::string_view(values).substr(start, end == std::string::npos ? end : end - start);
      for (tarvo::Challenge& c : tarvo::ParseChallenges(line)) by_field.push_back(std::move(c));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  const std::vector<tarvo::Challenge> offered = tarvo::ParseChallenges(values);
  CheckChallenges(offered);
  Check(SameChallenges(offered, by_field));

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
  call.proxy_auth.challenges = values;
  int answers = 0;
  tarvo::ProxyAuthOutcome outcome;
  while ((outcome = tarvo::AnswerProxyChallenge(&call)) == tarvo::kProxyAuthAnswered) {
    ++answers;
    Check(answers <= 6);
    Check(!call.proxy_auth.authorization.empty());
    if (call.conn.proxy_handshake == nullptr) {
      Check(call.proxy.has_credentials());
      Check(call.proxy_auth.authorization.rfind("Basic ", 0) == 0);
    }
  }
  Check(outcome == tarvo::kProxyAuthFailed || outcome == tarvo::kProxyAuthTimedOut);
  Check(!call.reasons.failure.empty());
  // The password never shows, unless the proxy itself wrote it into its answer.
  if (values.find("secret") == std::string::npos) {
    Check(call.reasons.failure.find("secret") == std::string::npos);
  }
  return 0;
}
