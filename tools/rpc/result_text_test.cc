#include "tools/rpc/result_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "include/tarvorpc.h"

namespace tarvo::tools {
namespace {

// A failure the tool prints must come with its meaning and with something to try.
TEST(ResultTextTest, EveryFailureCodeHasAMeaningAndAHint) {
  const std::int32_t failures[] = {
      TARVORPC_E_NO_ADDRESS,        TARVORPC_E_NO_SOCKET,        TARVORPC_E_CONNECT,
      TARVORPC_E_CONNECT_TIMEOUT,   TARVORPC_E_HELLO_SEND,       TARVORPC_E_HELLO_SEND_TIMEOUT,
      TARVORPC_E_HELLO_REFUSED,     TARVORPC_E_HELLO_TIMEOUT,    TARVORPC_E_HELLO_CLOSED,
      TARVORPC_E_HELLO_BAD_HTTP,    TARVORPC_E_REQUEST_SEND,     TARVORPC_E_REQUEST_SEND_TIMEOUT,
      TARVORPC_E_REQUEST_TOO_LARGE, TARVORPC_E_REPLY_CLOSED,     TARVORPC_E_REPLY_TIMEOUT,
      TARVORPC_E_REPLY_BAD_HTTP,    TARVORPC_E_REPLY_TOO_LARGE,  TARVORPC_E_PROXY_AUTH,
      TARVORPC_E_REPLY_UNSIGNED,    TARVORPC_E_INVALID_ARGUMENT, TARVORPC_E_BUFFER_TOO_SMALL,
      TARVORPC_E_INTERNAL,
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

}  // namespace
}  // namespace tarvo::tools
