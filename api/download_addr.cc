#include "api/download_addr.h"

#include <cstring>

#include "wire/promotion.pb.h"
#include "rpc/engine.h"
#include "wire/message_codec.h"

namespace tarvo {
namespace {

constexpr std::uint32_t kPromotionCategory = 4;

}  // namespace

bool EncodeNumberRequest(std::int32_t kind, std::uint32_t number, std::string* out) {
  PromotionRequest request;
  request.set_category(kPromotionCategory);
  request.set_kind(static_cast<std::uint32_t>(kind));
  if (kind != 1) request.set_number(number);
  return EncodeMessage(request, out);
}

bool EncodeTextRequest(std::int32_t kind, const char* text, std::string* out) {
  PromotionRequest request;
  request.set_category(kPromotionCategory);
  request.set_kind(static_cast<std::uint32_t>(kind));
  // With kind 9 and "abc" the field holds four bytes: a string made from the pointer alone would
  // stop before the zero.
  if (kind >= 8 && kind <= 10) {
    // The text travels with its terminating zero byte.
    request.set_text(std::string(text, std::strlen(text) + 1));
  }
  return EncodeMessage(request, out);
}

void OnPromotionReply(std::uint32_t /*command*/, std::uint32_t /*body_type*/,
                      const void* data, std::uint32_t length, void* user_data,
                      std::uint32_t status) {
  auto* slot = static_cast<ReplySlot*>(user_data);
  // Cleared first, so the two failure paths below need to set only the code.
  slot->text.clear();
  if (status != 0) {
    slot->code = static_cast<std::int32_t>(status);
    return;
  }
  PromotionResponse response;
  if (DecodeMessage(static_cast<const std::uint8_t*>(data), length, &response)) {
    slot->text = response.download_addr();
    slot->code = static_cast<std::int32_t>(response.result());
  } else {
    slot->code = 0;
  }
}

std::int32_t RunDownloadAddrCall(std::uint32_t client_id, const char* server, std::int32_t kind,
                                 std::string body, std::int32_t time_limit_ms, std::string* text,
                                 const char* export_name) {
  // Declared before the call and so destroyed after it, because the request keeps this address as
  // its user_data.
  ReplySlot slot;
  const auto call = PrepareCall(server, time_limit_ms);
  call->export_name = export_name;
  call->subject_key = "kind";
  call->subject_value = static_cast<std::uint32_t>(kind);
  AddRequest(call.get(), client_id, kDownloadAddrCommand, static_cast<std::uint32_t>(kind),
             std::move(body), &slot, &OnPromotionReply);
  const std::int32_t result = RunCall(call.get());
  DiscardCall(call.get());
  *text = std::move(slot.text);
  return result;
}

}  // namespace tarvo
