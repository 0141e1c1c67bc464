// The three exported functions. Thin: check and convert the arguments, run the call,
// turn the outcome into a result code. Nothing may leave an export but its result:
// a C++ exception crossing into the host would end the host's process.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "api/download_addr.h"
#include "include/tarvorpc.h"
#include "rpc/stream.h"

namespace tarvo {
namespace {

// Copies a download-address reply into the host's buffer (see tarvorpc.h).
std::int32_t CopyReplyText(const std::string& text, std::uint8_t* buffer,
                           std::uint32_t* buffer_size) {
  const auto n = static_cast<std::uint32_t>(text.size());
  if (n == 0) {
    *buffer_size = 0;
    return TARVORPC_OK;
  }
  if (buffer != nullptr && *buffer_size >= n) {
    std::memset(buffer, 0, *buffer_size);
    std::memcpy(buffer, text.data(), n);
    *buffer_size = n;
    return TARVORPC_OK;
  }
  *buffer_size = n;
  return TARVORPC_E_BUFFER_TOO_SMALL;
}

std::int32_t FinishDownloadAddr(std::int32_t result, const std::string& text,
                                std::uint8_t* buffer, std::uint32_t* buffer_size) {
  if (result != TARVORPC_OK) return result;  // buffer and size stay as they were
  return CopyReplyText(text, buffer, buffer_size);
}

}  // namespace
}  // namespace tarvo

using tarvo::kMaxPacketBytes;

extern "C" {

int32_t TARVORPC_CALL CreateRpc(uint32_t client_id, const char* server, uint32_t command,
                                uint32_t body_type, const void* body, uint32_t body_length,
                                void* user_data, int32_t time_limit_ms,
                                ReplyCallback callback) {
  try {
    if (body == nullptr && body_length > 0) return TARVORPC_E_INVALID_ARGUMENT;
    // Such a request could never be sent; say so before copying anything.
    if (body_length > kMaxPacketBytes) return TARVORPC_E_REQUEST_TOO_LARGE;
    const auto call = tarvo::PrepareCall(server, time_limit_ms);
    std::string body_bytes;
    if (body_length > 0) body_bytes.assign(static_cast<const char*>(body), body_length);
    tarvo::AddRequest(call.get(), client_id, command, body_type, std::move(body_bytes),
                      user_data, callback);
    const int32_t result = tarvo::RunCall(call.get());
    tarvo::DiscardCall(call.get());
    return result;
  } catch (...) {
    return TARVORPC_E_INTERNAL;
  }
}

int32_t TARVORPC_CALL RpcRequestDownloadAddr(uint32_t client_id, const char* server,
                                             int32_t kind, uint32_t number,
                                             int32_t time_limit_ms, uint8_t* buffer,
                                             uint32_t* buffer_size) {
  try {
    if (kind < 1 || kind > 6 || buffer_size == nullptr) return TARVORPC_E_INVALID_ARGUMENT;
    std::string body;
    if (!tarvo::EncodeNumberRequest(kind, number, &body)) return TARVORPC_E_INTERNAL;
    std::string text;
    const int32_t result =
        tarvo::RunDownloadAddrCall(client_id, server, kind, std::move(body), time_limit_ms, &text);
    return tarvo::FinishDownloadAddr(result, text, buffer, buffer_size);
  } catch (...) {
    return TARVORPC_E_INTERNAL;
  }
}

int32_t TARVORPC_CALL RpcRequestDownloadAddrV2(uint32_t client_id, const char* server,
                                               int32_t kind, const char* text,
                                               int32_t time_limit_ms, uint8_t* buffer,
                                               uint32_t* buffer_size) {
  try {
    if (kind < 7 || kind > 10 || buffer_size == nullptr ||
        (kind >= 8 && text == nullptr)) {
      return TARVORPC_E_INVALID_ARGUMENT;
    }
    // A text too large to encode, or to travel in one packet, could never be sent:
    // like CreateRpc with such a body, the call ends before any traffic.
    std::string body;
    if (!tarvo::EncodeTextRequest(kind, text, &body) || body.size() > kMaxPacketBytes) {
      return TARVORPC_E_REQUEST_TOO_LARGE;
    }
    std::string reply;
    const int32_t result =
        tarvo::RunDownloadAddrCall(client_id, server, kind, std::move(body), time_limit_ms, &reply);
    return tarvo::FinishDownloadAddr(result, reply, buffer, buffer_size);
  } catch (...) {
    return TARVORPC_E_INTERNAL;
  }
}

}  // extern "C"
