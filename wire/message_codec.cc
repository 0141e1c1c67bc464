#include "wire/message_codec.h"

namespace tarvo {

bool EncodeMessage(const google::protobuf::MessageLite& message, std::string* out) {
  out->clear();
  const std::size_t size = message.ByteSizeLong();
  if (size > kMaxMessageBytes) return false;
  out->resize(size);
  // The runtime writes through its own pointer type; a string's bytes are
  // contiguous, and an empty message writes nothing.
  if (size != 0) {
    message.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&(*out)[0]));
  }
  return true;
}

bool DecodeMessage(const std::uint8_t* data, std::size_t data_len,
                   google::protobuf::MessageLite* message) {
  if (data_len > kMaxMessageBytes || (data == nullptr && data_len != 0)) {
    message->Clear();
    return false;
  }
  // The partial parse plus our own presence check: the runtime's checked parse
  // writes a message to stderr when a required field is missing, and the library
  // writes nothing of its own.
  if (!message->ParsePartialFromArray(data, static_cast<int>(data_len)) ||
      !message->IsInitialized()) {
    message->Clear();
    return false;
  }
  return true;
}

}  // namespace tarvo
