// Encoding and decoding of the protocol-buffer messages that travel on the wire
// (CommonHeader, PromotionRequest, PromotionResponse), with the rules the service
// relies on: fields written in field-number order, only those that are set; on
// decoding, fields in any order, unknown field numbers and wire types skipped, the
// whole input consumed, and every required field present.
//
// The functions keep no state; they may run on many threads at once, each on its own
// message. Nothing is logged: a failure is only the returned false.
#ifndef TARVO_WIRE_MESSAGE_CODEC_H_
#define TARVO_WIRE_MESSAGE_CODEC_H_

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo {

// The largest encoding the protobuf runtime handles (its sizes are `int`).
inline constexpr std::size_t kMaxMessageBytes = 0x7FFFFFFF;

// Replaces *out with the encoding of `message`: its encoded size is computed first
// and *out made exactly that long. Required fields are not checked (a message is
// sent as it was filled). Returns false, with *out empty, when the encoding would
// exceed kMaxMessageBytes.
[[nodiscard]] bool EncodeMessage(const google::protobuf::MessageLite& message, std::string* out);

// Clears *message and decodes `data_len` bytes at `data` into it (`data` may be null
// when data_len is 0). Returns true when the input is well formed, is consumed to its
// last byte and every required field of the message is present. Returns false
// otherwise, also when data_len exceeds kMaxMessageBytes or `data` is null with a
// nonzero length; *message is then cleared.
bool DecodeMessage(const std::uint8_t* data, std::size_t data_len,
                   google::protobuf::MessageLite* message);

}  // namespace tarvo

#endif  // TARVO_WIRE_MESSAGE_CODEC_H_
