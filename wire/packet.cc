/*
 * Lays out a request packet as a header block followed by a body block, and splits a received
 * reply back into the same two parts. Building appends to the caller's string; parsing walks a
 * cursor over the received bytes and hands out a pointer into them, so the view is good only as
 * long as that buffer. Enciphering is a separate step: BuildRequestPacket takes the body bytes as
 * they are, so EncipherBody has to run before it when the body is to travel enciphered.
 */
#include "wire/packet.h"

#include <cstdint>
#include <limits>

#include "wire/message_codec.h"

namespace tarvo {
namespace {

// Room for both block headers and a common header with a short echo text, so that
// a typical request packet is built in one allocation.
constexpr std::size_t kRequestOverheadHint = 310;
constexpr std::uint16_t kHeaderBlockType = 0;
constexpr std::size_t kMaxBlockLength = 0xFFFFFFFFu;

void StoreBlockHeader(const BlockHeader& header, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(header.length >> 24);
  out[1] = static_cast<std::uint8_t>(header.length >> 16);
  out[2] = static_cast<std::uint8_t>(header.length >> 8);
  out[3] = static_cast<std::uint8_t>(header.length);
  out[4] = static_cast<std::uint8_t>(header.block_type >> 8);
  out[5] = static_cast<std::uint8_t>(header.block_type);
}

// The pointer is good only until the string next grows, so callers resize first and take it
// afterwards.
std::uint8_t* BytesAt(std::string* s, std::size_t offset) {
  return reinterpret_cast<std::uint8_t*>(&(*s)[0]) + offset;
}

}  // namespace

void AppendBlockHeader(std::string* packet, const BlockHeader& header) {
  std::uint8_t bytes[kBlockHeaderBytes];
  StoreBlockHeader(header, bytes);
  packet->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

BlockHeader ReadBlockHeader(const std::uint8_t* bytes) {
  BlockHeader header;
  // Each byte is widened before the shift: as a promoted int, a first byte of 0x80 or more shifted
  // by 24 would run into the sign bit.
  header.length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                  (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  header.block_type = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  return header;
}

std::size_t AppendBlock(std::string* packet, std::uint16_t block_type,
                        const google::protobuf::MessageLite& message) {
  // ByteSizeLong also stores the sizes that SerializeWithCachedSizesToArray relies on, so the
  // message must not change between the two calls.
  const std::size_t size = message.ByteSizeLong();
  if (size > kMaxMessageBytes) return 0;
  const std::size_t start = packet->size();
  packet->resize(start + kBlockHeaderBytes + size);
  StoreBlockHeader({static_cast<std::uint32_t>(size), block_type}, BytesAt(packet, start));
  if (size != 0) message.SerializeWithCachedSizesToArray(BytesAt(packet, start + kBlockHeaderBytes));
  return kBlockHeaderBytes + size;
}

bool BuildRequestPacket(std::string* packet, PacketHeaders* headers, std::uint32_t command,
                        std::uint32_t sequence, std::uint32_t body_type,
                        const std::uint8_t* body, std::size_t body_len) {
  if (body_len > kMaxBlockLength || (body == nullptr && body_len != 0)) return false;
  CommonHeader& header = headers->request_header;
  header.set_command(command);
  header.set_sequence(sequence);
  header.set_echo_text(headers->echo_text);

  // A hint only: the echo text has no fixed length. Skipped when the sum would wrap.
  const std::size_t base = packet->size() + kRequestOverheadHint;
  if (body_len <= std::numeric_limits<std::size_t>::max() - base) packet->reserve(base + body_len);

  const std::size_t start = packet->size();
  // Zero can only mean failure, since a block with an empty message still counts its 6 header
  // bytes.
  if (AppendBlock(packet, kHeaderBlockType, header) == 0) {
    packet->resize(start);
    return false;
  }
  AppendBlockHeader(packet, {static_cast<std::uint32_t>(body_len),
                             static_cast<std::uint16_t>(body_type & 0xFFFFu)});
  if (body_len != 0) packet->append(reinterpret_cast<const char*>(body), body_len);
  return true;
}

bool ParseReplyPacket(const std::uint8_t* data, std::size_t data_len, PacketHeaders* headers,
                      ReplyPacketView* out) {
  CommonHeader& reply = headers->reply_header;
  // Cleared before the first check, so that no early return leaves an older reply's fields behind.
  reply.Clear();
  if (data == nullptr) return false;

  // Every length from the wire is compared with what is left after its block header,
  // never added to anything first: a length near 2^32 must not wrap into range.
  std::size_t remaining = data_len;
  const std::uint8_t* cursor = data;
  if (remaining < kBlockHeaderBytes) return false;
  const BlockHeader header_block = ReadBlockHeader(cursor);
  remaining -= kBlockHeaderBytes;
  cursor += kBlockHeaderBytes;
  if (header_block.length > remaining) return false;
  // DecodeMessage clears the reply itself when it fails; the later failures come after a
  // successful decode and must clear it here.
  if (!DecodeMessage(cursor, header_block.length, &reply)) return false;
  remaining -= header_block.length;
  cursor += header_block.length;

  if (remaining < kBlockHeaderBytes) {
    reply.Clear();
    return false;
  }
  const BlockHeader body_block = ReadBlockHeader(cursor);
  remaining -= kBlockHeaderBytes;
  cursor += kBlockHeaderBytes;
  if (body_block.length > remaining) {
    reply.Clear();
    return false;
  }

  // Filled in only once every check has passed. The payload takes all that remains, not the
  // declared length: a block declaring 16 bytes with 19 received gives payload_len 19 and body_len
  // 16.
  out->payload = cursor;
  out->payload_len = remaining;
  out->body_len = body_block.length;
  out->facts.command = reply.command();
  out->facts.sequence = reply.sequence();
  out->facts.status = reply.status();
  out->facts.body_type = body_block.block_type;
  return true;
}

bool EncipherBody(const std::string& body, const EnvelopeKey& key, std::string* out) {
  out->clear();
  if (body.empty()) return true;
  const std::size_t cipher_len = EnvelopeCipherLength(body.size());
  // A length of 0 is taken as a refusal; nothing has been written to *out by then.
  if (cipher_len == 0) return false;
  out->resize(cipher_len);
  std::size_t written = 0;
  if (!EnvelopeEncipher(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(),
                        reinterpret_cast<std::uint8_t*>(&(*out)[0]), cipher_len, &written,
                        key)) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace tarvo
