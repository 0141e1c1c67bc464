#include "tools/rpc/result_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "include/tarvorpc.h"

namespace tarvo::tools {
namespace {

// A failure the tool prints must come with its meaning and with something to try.
TEST(ResultTextTest, EveryFailureCodeHasAMeaningAndAHint) {
  const std::int32_t failures[] = {
      TARVORPC_E_NO_ADDRESS,        TARVORPC_E_NO_SOCKET,       TARVORPC_E_CONNECT,
      TARVORPC_E_CONNECT_TIMEOUT,   TARVORPC_E_HELLO_SEND,      TARVORPC_E_HELLO_SEND_TIMEOUT,
      TARVORPC_E_HELLO_REFUSED,     TARVORPC_E_HELLO_TIMEOUT,   TARVORPC_E_HELLO_CLOSED,
      TARVORPC_E_HELLO_BAD_HTTP,    TARVORPC_E_REQUEST_SEND,    TARVORPC_E_REQUEST_SEND_TIMEOUT,
      TARVORPC_E_REQUEST_TOO_LARGE, TARVORPC_E_REPLY_CLOSED,    TARVORPC_E_REPLY_TIMEOUT,
      TARVORPC_E_REPLY_BAD_HTTP,    TARVORPC_E_REPLY_TOO_LARGE, TARVORPC_E_PROXY_AUTH,
      TARVORPC_E_REPLY_UNSIGNED,    TARVORPC_E_CANCELLED,       TARVORPC_E_INVALID_ARGUMENT,
      TARVORPC_E_BUFFER_TOO_SMALL,  TARVORPC_E_INTERNAL,
  };
  for (const std::int32_t code : failures) {
    EXPECT_STRNE(ResultCodeMeaning(code), "unknown result code") << code;
    const char* hint = ResultCodeHint(code);
    ASSERT_NE(hint, nullptr) << code;
    EXPECT_GT(std::strlen(hint), 0u) << code;
    // Printed after "tarvo-rpc: hint: " on one line.
    EXPECT_EQ(std::strchr(hint, '\n'), nullptr) << code;
  }
  // Success, the code that is never returned, and numbers the header does not define.
  for (const std::int32_t code : {0, 16, 21, 999, 1003, -1}) {
    EXPECT_EQ(ResultCodeHint(code), nullptr) << code;
  }
}

// A detail that shows the cause gets the hint for that cause, not the code's usual one.
TEST(ResultTextTest, AHintFollowsTheCauseTheDetailShows) {
  const struct {
    std::int32_t code;
    const char* detail;
    const char* hint_words;
  } rows[] = {
      {TARVORPC_E_NO_ADDRESS, "the server text \"127.0.0.4:8080\" holds a port: ...", "port 80"},
      {TARVORPC_E_NO_ADDRESS, "the lookup of \"x\" failed", "getent ahosts"},
      {TARVORPC_E_REPLY_CLOSED,
       "a:80 closed the connection before answering the request; the last answer was an "
       "answer that is not a reply packet (\"HTTP/1.0 501 Unsupported method\", 555 bytes)",
       "not this service"},
      {TARVORPC_E_REPLY_CLOSED, "a:80 closed the connection before answering the request",
       "service's log"},
      {TARVORPC_E_REPLY_TIMEOUT,
       "no usable reply from a:80 within 1500 ms (the request was sent 10 times); the last "
       "answer was status 100 (the service did not accept the echo text it was sent)",
       "--echo-key-file"},
      {TARVORPC_E_REPLY_TIMEOUT, "no usable reply from a:80 within 1500 ms", "overloaded"},
      {TARVORPC_E_REPLY_UNSIGNED,
       "the reply from a:80 was refused: the reply's signature does not verify with the "
       "library's key",
       "--signed-server"},
      {TARVORPC_E_REPLY_UNSIGNED, "the reply from a:80 was refused: the reply carries no signature",
       "do not trust"},
      {TARVORPC_E_HELLO_CLOSED,
       "a:80 closed the connection before answering the hello; the last answer was an answer "
       "without Content-Length ended by closing the connection (\"HTTP/1.1 302 Found\", "
       "Location \"http://portal.example/\", 120 bytes): the page of a captive portal or a proxy",
       "log on to the network"},
      {TARVORPC_E_CONNECT,
       "connect to the proxy 10.0.0.1:3128 (from the environment's http_proxy) failed after 1 "
       "ms: Connection refused (ECONNREFUSED 111)",
       "the proxy runs"},
      {TARVORPC_E_CONNECT,
       "the proxy 10.0.0.1:3128 (from the host's proxy setting) could not reach the service: "
       "it answered \"HTTP/1.1 502 Bad Gateway\"",
       "the service is running"},
      {TARVORPC_E_HELLO_TIMEOUT,
       "no answer to the hello from the proxy 10.0.0.1:3128 (from the host's proxy setting) "
       "within 500 ms",
       "never answered"},
      {TARVORPC_E_HELLO_SEND_TIMEOUT,
       "the time limit of 4000 ms ran out while this system's Negotiate package (SSPI) was "
       "making the token for the proxy 10.0.0.1:3128 (from the host's proxy setting), after "
       "3990 ms in it",
       "Kerberos"},
      {TARVORPC_E_HELLO_SEND_TIMEOUT,
       "the time limit of 4000 ms ran out while sending the hello to a:80", "stopped reading"},
      {TARVORPC_E_PROXY_AUTH,
       "the NTLM handshake with the proxy 10.0.0.1:3128 (from the host's proxy setting) failed "
       "here, in this system's NTLM package (SSPI): no credentials are available (0x8009030E)",
       "this machine's authentication package"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.detail);
    const char* hint = ResultCodeHint(row.code, row.detail);
    ASSERT_NE(hint, nullptr);
    EXPECT_NE(std::strstr(hint, row.hint_words), nullptr) << hint;
  }
}

}  // namespace
}  // namespace tarvo::tools
