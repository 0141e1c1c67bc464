// What the end-to-end tests share as the host: the shipped library's exports, a
// callback that records what it was handed, and short forms of the two kinds of call.
#ifndef TARVO_TESTS_HOST_H_
#define TARVO_TESTS_HOST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/library.h"

namespace tarvo::testing {

// The largest request the library sends, and the size at which it gives up on an
// incomplete response.
inline constexpr std::uint32_t kMaxPacketBytes = 2098652;

// TestIp(n) (tests/loopback.h), the address of a test's own peer.
std::string Ip(int n);

// What the reply callback was handed (it counts its calls).
struct Captured {
  int calls = 0;
  std::uint32_t command = 0;
  std::uint32_t body_type = 0;
  std::uint32_t status = 0;
  std::string data;
  bool data_was_null = false;  // the callback was handed a null data pointer
  void* user_data = nullptr;
};

// A ReplyCallback that records into the Captured its user data points to.
void TARVORPC_CALLBACK Capture(std::uint32_t command, std::uint32_t body_type, const void* data,
                               std::uint32_t length, void* user_data, std::uint32_t status);

class HostTest : public ::testing::Test {
 protected:
  const Library& lib_ = TheLibrary();

  // RpcRequestDownloadAddr with a 256-byte buffer; on success *text holds the reply.
  std::int32_t Addr(const std::string& ip, std::int32_t kind, std::uint32_t number,
                    std::string* text, std::int32_t limit_ms = 10000);

  // CreateRpc with client 1, recording the reply into *out.
  std::int32_t Rpc(const std::string& ip, const std::string& body, Captured* out,
                   std::int32_t limit_ms = 10000, std::uint32_t command = 77,
                   std::uint32_t body_type = 5);
};

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_HOST_H_
