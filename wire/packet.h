// Packet framing: every request and every reply is one packet of two blocks, each a
// 6-byte block header followed by its payload, with no gap and nothing in front.
//
//   offset     width  content
//   0          4      L1, the header block's payload length, big-endian
//   4          2      the header block's type: 0 in a request, ignored in a reply
//   6          L1     a CommonHeader (wire/header.proto)
//   6+L1       4      L2, the body block's payload length, big-endian
//   10+L1      2      the body block's type, big-endian (the call's body type)
//   12+L1      L2     the enciphered body (wire/envelope.h); L2 is 0 for no body
//
// A reply is split in place: the header is decoded straight from the received bytes
// and the body is handed out as a view into them, never copied. The functions keep
// no state; the packet and its PacketHeaders belong to the calling thread.
#ifndef TARVO_WIRE_PACKET_H_
#define TARVO_WIRE_PACKET_H_

#include <google/protobuf/message_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/common_header.h"
#include "wire/envelope.h"

namespace tarvo {

inline constexpr std::size_t kBlockHeaderBytes = 6;

// The header in front of every block.
struct BlockHeader {
  std::uint32_t length = 0;  // payload bytes that follow the 6 header bytes
  std::uint16_t block_type = 0;
};

// What a parsed reply tells its caller.
struct ReplyHeaderFacts {
  std::uint32_t command = 0;    // reply header field 1
  std::uint32_t sequence = 0;   // reply header field 3: the request it answers
  std::uint32_t status = 0;     // reply header field 8
  std::uint32_t body_type = 0;  // the body block's type, 0..65535
};

// Where a parsed reply's body lies inside the received bytes.
struct ReplyPacketView {
  // First byte after the body block's header.
  const std::uint8_t* payload = nullptr;
  // Bytes from `payload` to the end of the received data: what is deciphered. Any
  // bytes after the declared body are part of it.
  std::size_t payload_len = 0;
  // The body block's declared length; never more than payload_len.
  std::uint32_t body_len = 0;
  ReplyHeaderFacts facts;
};

// Appends the 6 bytes of `header` (length and type big-endian) to *packet.
void AppendBlockHeader(std::string* packet, const BlockHeader& header);

// Reads a block header from the 6 bytes at `bytes` (the caller checks they exist).
BlockHeader ReadBlockHeader(const std::uint8_t* bytes);

// Appends one block holding the encoding of `message` (n bytes) to *packet: its
// header (length n, `block_type`) and then the encoding. Returns 6 + n. Returns 0,
// with *packet unchanged, when the encoding exceeds kMaxMessageBytes.
std::size_t AppendBlock(std::string* packet, std::uint16_t block_type,
                        const google::protobuf::MessageLite& message);

// Appends a whole request packet to *packet (normally empty on entry): sets
// `command`, `sequence` and `echo_text` (from the record) in the record's request
// header, then appends the header block (type 0) and the body block (type: the low
// 16 bits of `body_type`) holding the `body_len` bytes at `body` (null allowed when
// body_len is 0; an empty body gives an empty body block). Capacity is reserved for
// the common case in one step; larger echo texts and bodies simply grow the packet.
// Returns true. Returns false, with *packet unchanged, when the body or the header
// is too long for a block length.
[[nodiscard]] bool BuildRequestPacket(std::string* packet, PacketHeaders* headers,
                                      std::uint32_t command, std::uint32_t sequence,
                                      std::uint32_t body_type, const std::uint8_t* body,
                                      std::size_t body_len);

// The bytes of a body block for `body`: its envelope under `key`, or nothing for an
// empty body (which travels as an empty block). Returns false, with *out empty, when
// the body is too large for an envelope.
[[nodiscard]] bool EncipherBody(const std::string& body, const EnvelopeKey& key, std::string* out);

// Splits the `data_len` received bytes at `data` as a reply packet. The header block
// is decoded into headers->reply_header (it must be a well-formed CommonHeader
// holding fields 1 to 8, consumed to its last byte; unknown fields are skipped).
// Returns true with *out describing the body and the reply's facts. Returns false
// when fewer than 6 bytes are left for a block header, when a block's declared
// length runs past the received data, when the header does not decode, or when the
// data ends after the header block; *out is then untouched and the reply header
// cleared. Every length is checked against the bytes actually received before it is
// used, without any arithmetic that could wrap.
bool ParseReplyPacket(const std::uint8_t* data, std::size_t data_len, PacketHeaders* headers,
                      ReplyPacketView* out);

}  // namespace tarvo

#endif  // TARVO_WIRE_PACKET_H_
