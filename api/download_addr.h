// Download-address calls: the request body for each kind, the reply callback that turns
// the reply into text, and the call that runs one request through the engine.
#ifndef TARVO_API_DOWNLOAD_ADDR_H_
#define TARVO_API_DOWNLOAD_ADDR_H_

#include <cstdint>
#include <string>

namespace tarvo {

// The command of every download-address request.
inline constexpr std::uint32_t kDownloadAddrCommand = 8;

// Filled by OnPromotionReply; owned by the calling function for one call.
struct ReplySlot {
  std::int32_t code = 0;
  std::string text;
};

// Replaces *out with the encoded PromotionRequest for kinds 1 to 6: category 4, the
// kind, and `number` for every kind but 1 (also when it is 0). Always true: such a
// message is a few bytes.
[[nodiscard]] bool EncodeNumberRequest(std::int32_t kind, std::uint32_t number, std::string* out);

// Replaces *out with the encoded PromotionRequest for kinds 7 to 10: category 4, the
// kind, and for kinds 8 to 10 the zero-terminated `text` together with its zero byte
// (kind 7 does not read `text`; for the others it must not be null). False, with *out
// empty, when the message cannot be encoded (a text of gigabytes).
[[nodiscard]] bool EncodeTextRequest(std::int32_t kind, const char* text, std::string* out);

// The reply callback of a download-address call; `user_data` is its ReplySlot. A
// nonzero status gives an empty text and the status as code; a body that does not
// decode as a whole PromotionResponse gives an empty text and code 0.
void OnPromotionReply(std::uint32_t command, std::uint32_t body_type, const void* data,
                      std::uint32_t length, void* user_data, std::uint32_t status);

// Runs one download-address call with the encoded `body` and returns the engine's
// result code; *text receives the reply's address (empty when none was usable).
std::int32_t RunDownloadAddrCall(std::uint32_t client_id, const char* server,
                                 std::int32_t kind, std::string body,
                                 std::int32_t time_limit_ms, std::string* text,
                                 const char* export_name);

}  // namespace tarvo

#endif  // TARVO_API_DOWNLOAD_ADDR_H_
