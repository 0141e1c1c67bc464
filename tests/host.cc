/*
 * Makes the end-to-end tests' calls through the exports in lib_, as client 1. Rpc hands its `out`
 * to the library as user data together with Capture, which writes the reply back into it.
 */
#include "tests/host.h"

#include "tests/loopback.h"

namespace tarvo::testing {

std::string Ip(int n) { return TestIp(n); }

void TARVORPC_CALLBACK Capture(std::uint32_t command, std::uint32_t body_type, const void* data,
                               std::uint32_t length, void* user_data, std::uint32_t status) {
  // Nothing checks this pointer, so whoever registers Capture must pass a live Captured.
  auto* c = static_cast<Captured*>(user_data);
  ++c->calls;
  c->command = command;
  c->body_type = body_type;
  c->status = status;
  c->data_was_null = data == nullptr;
  // A null pointer leaves the bytes of an earlier call in place; data_was_null tells that case
  // apart.
  if (data != nullptr) c->data.assign(static_cast<const char*>(data), length);
  c->user_data = user_data;
}

std::int32_t HostTest::Addr(const std::string& ip, std::int32_t kind, std::uint32_t number,
                            std::string* text, std::int32_t limit_ms) {
  std::uint8_t buffer[256] = {};
  std::uint32_t size = sizeof buffer;
  const std::int32_t rc = lib_.download_addr(1, ip.c_str(), kind, number, limit_ms, buffer, &size);
  // `size` went in as the capacity, 256, and is read here as the reply's length.
  if (rc == 0 && text != nullptr) text->assign(reinterpret_cast<char*>(buffer), size);
  return rc;
}

std::int32_t HostTest::Rpc(const std::string& ip, const std::string& body, Captured* out,
                           std::int32_t limit_ms, std::uint32_t command,
                           std::uint32_t body_type) {
  return lib_.create_rpc(1, ip.c_str(), command, body_type, body.data(),
                         static_cast<std::uint32_t>(body.size()), out, limit_ms, &Capture);
}

}  // namespace tarvo::testing
