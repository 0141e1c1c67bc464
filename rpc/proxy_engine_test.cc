#include "rpc/proxy_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rpc/call.h"

namespace tarvo {
namespace {

// A connection-bound handshake that never ends: it has a next token for every
// challenge, as a proxy that keeps asking would need. Counts the tokens it made.
class EndlessHandshake : public ProxyAuthenticator {
 public:
  explicit EndlessHandshake(int* tokens) : tokens_(tokens) {}
  bool NextToken(const std::string&, std::string* token, std::string*) override {
    *token = "dG9rZW4=";
    ++*tokens_;
    return true;
  }

 private:
  int* tokens_;
};

// A proxy that answers every token with another challenge gets six answers in one call
// and then none: the sixth is still given, the seventh ends the call with the reason.
TEST(ProxyEngineTest, AHandshakeThatNeverEndsStopsAfterSixAnswers) {
  for (const char* scheme : {"NTLM", "Negotiate"}) {
    SCOPED_TRACE(scheme);
    RpcCall call;
    call.start_time = MonotonicMs();  // each step runs within the call's limit
    call.time_limit_ms = 10000;
    call.via_proxy = true;
    call.proxy.host = "proxy.test";
    call.proxy.port = 3128;
    int tokens = 0;
    call.conn.proxy_handshake = std::make_unique<EndlessHandshake>(&tokens);
    call.proxy_auth.scheme = scheme;
    call.proxy_auth.challenges = std::string(scheme) + " Y2hhbGxlbmdl";
    for (int answer = 1; answer <= 6; ++answer) {
      ASSERT_EQ(AnswerProxyChallenge(&call), kProxyAuthAnswered)
          << "answer " << answer << ": " << call.reasons.failure;
      EXPECT_EQ(call.proxy_auth.authorization, std::string(scheme) + " dG9rZW4=");
    }
    EXPECT_EQ(tokens, 6);
    EXPECT_EQ(AnswerProxyChallenge(&call), kProxyAuthFailed);
    EXPECT_EQ(tokens, 6) << "no token is made past the bound";
    EXPECT_NE(call.reasons.failure.find("kept asking for authentication"), std::string::npos)
        << call.reasons.failure;
    EXPECT_NE(call.reasons.failure.find("after 6 answers"), std::string::npos)
        << call.reasons.failure;
  }
}

}  // namespace
}  // namespace tarvo
