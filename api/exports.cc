// The exported functions. Thin: check and convert the arguments, run the call,
// turn the outcome into a result code. Nothing may leave an export but its result:
// a C++ exception crossing into the host would end the host's process.
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "api/download_addr.h"
#include "include/tarvorpc.h"
#include "proxy/route.h"
#include "rpc/engine.h"
#include "rpc/trace.h"

namespace tarvo {
namespace {

// An export's own failure, before or after its call: the result, with its reason as
// the thread's last-error text.
std::int32_t Refuse(std::int32_t result, const std::string& why) {
  // Stored before the code is returned, so a host that sees the failure can fetch the reason on
  // the same thread.
  SetLastErrorText(why);
  return result;
}

// Copies a download-address reply or the last-error text into the host's buffer with
// the buffer protocol of tarvorpc.h.
std::int32_t CopyReplyText(const std::string& text, std::uint8_t* buffer,
                           std::uint32_t* buffer_size) {
  // The size counts the text alone, without a terminating zero. A 9-byte text and a buffer of 16
  // give 9 bytes followed by 7 zeros; a buffer of 9 is filled with no zero after the text; a
  // buffer of 8, or a null one, is not written. In all three cases *buffer_size ends as 9.
  const auto n = static_cast<std::uint32_t>(text.size());
  // An empty text succeeds even with a null buffer. The buffer is not written, so the host must go
  // by the size of 0 and not by the buffer's contents.
  if (n == 0) {
    *buffer_size = 0;
    return TARVORPC_OK;
  }
  if (buffer != nullptr && *buffer_size >= n) {
    // This clears the whole capacity the host stated, so it has to come before *buffer_size is
    // replaced with the text's length.
    std::memset(buffer, 0, *buffer_size);
    std::memcpy(buffer, text.data(), n);
    *buffer_size = n;
    return TARVORPC_OK;
  }
  *buffer_size = n;
  return TARVORPC_E_BUFFER_TOO_SMALL;
}

std::int32_t FinishDownloadAddr(std::int32_t result, const std::string& text, std::uint8_t* buffer,
                                std::uint32_t* buffer_size) {
  if (result != TARVORPC_OK) return result;  // buffer and size stay as they were
  const std::uint32_t given = *buffer_size;
  const std::int32_t copied = CopyReplyText(text, buffer, buffer_size);
  if (copied == TARVORPC_E_BUFFER_TOO_SMALL) {
    return Refuse(
        copied,
        "the download address is " + std::to_string(text.size()) + " bytes; the buffer " +
            (buffer == nullptr ? std::string("is NULL") : "holds " + std::to_string(given)));
  }
  return copied;
}

constexpr char kOutOfMemory[] = "the library ran out of memory; nothing of the call was kept";

}  // namespace
}  // namespace tarvo

using tarvo::kMaxPacketBytes;

extern "C" {

int32_t TARVORPC_CALL CreateRpc(uint32_t client_id, const char* server, uint32_t command,
                                uint32_t body_type, const void* body, uint32_t body_length,
                                void* user_data, int32_t time_limit_ms, ReplyCallback callback) {
  try {
    if (body == nullptr && body_length > 0) {
      return tarvo::Refuse(
          TARVORPC_E_INVALID_ARGUMENT,
          "CreateRpc: body is NULL with a body_length of " + std::to_string(body_length));
    }
    // Such a request could never be sent; say so before copying anything.
    if (body_length > kMaxPacketBytes) {
      return tarvo::Refuse(TARVORPC_E_REQUEST_TOO_LARGE,
                           "CreateRpc: a body of " + std::to_string(body_length) +
                               " bytes is larger than the largest packet (" +
                               std::to_string(kMaxPacketBytes) + " bytes); nothing was sent");
    }
    const auto call = tarvo::PrepareCall(server, time_limit_ms);
    call->export_name = "CreateRpc";
    call->subject_key = "command";
    call->subject_value = command;
    std::string body_bytes;
    if (body_length > 0) body_bytes.assign(static_cast<const char*>(body), body_length);
    tarvo::AddRequest(call.get(), client_id, command, body_type, std::move(body_bytes), user_data,
                      callback);
    const int32_t result = tarvo::RunCall(call.get());
    tarvo::DiscardCall(call.get());
    return result;
  } catch (...) {
    return tarvo::Refuse(TARVORPC_E_INTERNAL, tarvo::kOutOfMemory);
  }
}

int32_t TARVORPC_CALL RpcRequestDownloadAddr(uint32_t client_id, const char* server, int32_t kind,
                                             uint32_t number, int32_t time_limit_ms,
                                             uint8_t* buffer, uint32_t* buffer_size) {
  try {
    if (kind < 1 || kind > 6) {
      return tarvo::Refuse(TARVORPC_E_INVALID_ARGUMENT,
                           "RpcRequestDownloadAddr: kind " + std::to_string(kind) +
                               " is not 1 to 6 (kinds 7 to 10: RpcRequestDownloadAddrV2)");
    }
    if (buffer_size == nullptr) {
      return tarvo::Refuse(TARVORPC_E_INVALID_ARGUMENT,
                           "RpcRequestDownloadAddr: buffer_size is NULL");
    }
    std::string body;
    if (!tarvo::EncodeNumberRequest(kind, number, &body)) {
      return tarvo::Refuse(TARVORPC_E_INTERNAL, tarvo::kOutOfMemory);
    }
    std::string text;
    const int32_t result = tarvo::RunDownloadAddrCall(
        client_id, server, kind, std::move(body), time_limit_ms, &text, "RpcRequestDownloadAddr");
    return tarvo::FinishDownloadAddr(result, text, buffer, buffer_size);
  } catch (...) {
    return tarvo::Refuse(TARVORPC_E_INTERNAL, tarvo::kOutOfMemory);
  }
}

int32_t TARVORPC_CALL RpcRequestDownloadAddrV2(uint32_t client_id, const char* server, int32_t kind,
                                               const char* text, int32_t time_limit_ms,
                                               uint8_t* buffer, uint32_t* buffer_size) {
  try {
    if (kind < 7 || kind > 10) {
      return tarvo::Refuse(TARVORPC_E_INVALID_ARGUMENT,
                           "RpcRequestDownloadAddrV2: kind " + std::to_string(kind) +
                               " is not 7 to 10 (kinds 1 to 6: RpcRequestDownloadAddr)");
    }
    if (buffer_size == nullptr) {
      return tarvo::Refuse(TARVORPC_E_INVALID_ARGUMENT,
                           "RpcRequestDownloadAddrV2: buffer_size is NULL");
    }
    if (kind >= 8 && text == nullptr) {
      return tarvo::Refuse(TARVORPC_E_INVALID_ARGUMENT, "RpcRequestDownloadAddrV2: kind " +
                                                            std::to_string(kind) +
                                                            " needs a text, and text is NULL");
    }
    // A text too large to encode, or to travel in one packet, could never be sent:
    // like CreateRpc with such a body, the call ends before any traffic.
    std::string body;
    if (!tarvo::EncodeTextRequest(kind, text, &body) || body.size() > kMaxPacketBytes) {
      return tarvo::Refuse(TARVORPC_E_REQUEST_TOO_LARGE,
                           "RpcRequestDownloadAddrV2: the text is too large for one packet; "
                           "nothing was sent");
    }
    std::string reply;
    const int32_t result =
        tarvo::RunDownloadAddrCall(client_id, server, kind, std::move(body), time_limit_ms, &reply,
                                   "RpcRequestDownloadAddrV2");
    return tarvo::FinishDownloadAddr(result, reply, buffer, buffer_size);
  } catch (...) {
    return tarvo::Refuse(TARVORPC_E_INTERNAL, tarvo::kOutOfMemory);
  }
}

int32_t TARVORPC_CALL RpcSetProxy(const char* proxy) {
  try {
    if (!tarvo::SetHostProxySetting(proxy)) {
      // Not the setting itself: it may hold a password.
      return tarvo::Refuse(TARVORPC_E_INVALID_ARGUMENT,
                           "RpcSetProxy: the setting is not \"direct\" or "
                           "[http://][user[:password]@]host[:port] (percent-encoded user and "
                           "password, port 1 to 65535); the proxy setting was not changed");
    }
    return TARVORPC_OK;
  } catch (...) {
    return tarvo::Refuse(TARVORPC_E_INTERNAL, tarvo::kOutOfMemory);
  }
}

int32_t TARVORPC_CALL RpcSetTraceCallback(TraceCallback callback, void* user_data) {
  try {
    tarvo::SetTraceCallback(callback, user_data);
    return TARVORPC_OK;
  } catch (...) {
    // Only the code is returned here; this export leaves no reason in the last-error text.
    return TARVORPC_E_INTERNAL;
  }
}

int32_t TARVORPC_CALL RpcSetOption(const char* name, const char* value) {
  try {
    std::string why;
    const int32_t result = tarvo::SetConnectionOption(name, value, &why);
    if (result != TARVORPC_OK) {
      // The reason is placed in the middle of a sentence, so SetConnectionOption should supply a
      // clause without a final full stop.
      return tarvo::Refuse(result, "RpcSetOption: " + why + "; no option was changed");
    }
    return result;
  } catch (...) {
    return tarvo::Refuse(TARVORPC_E_INTERNAL, tarvo::kOutOfMemory);
  }
}

// Leaves the thread's last-error text alone: it tells of the thread's last call, and a
// cancel is no call.
int32_t TARVORPC_CALL RpcCancel(uint32_t client_id) {
  try {
    return tarvo::CancelCalls(client_id);
  } catch (...) {
    return -1;
  }
}

int32_t TARVORPC_CALL RpcGetLastErrorText(char* buffer, uint32_t* buffer_size) {
  try {
    // Failures in this export return a bare code, because Refuse would replace the very text the
    // host is asking for.
    if (buffer_size == nullptr) return TARVORPC_E_INVALID_ARGUMENT;
    // A too-small result is not passed to Refuse either, which lets a host read in two steps on
    // one thread: with a null buffer and a 40-byte text the first call sets *buffer_size to 40,
    // and a second call with 40 bytes gets the text. No terminating zero is counted or promised,
    // so the host must use the size.
    return tarvo::CopyReplyText(tarvo::LastErrorText(), reinterpret_cast<uint8_t*>(buffer),
                                buffer_size);
  } catch (...) {
    return TARVORPC_E_INTERNAL;
  }
}

}  // extern "C"
