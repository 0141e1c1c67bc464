// Request packets as a host would build them, and reply packets taken apart, for the
// service's tests (the library never sends some of what these build).
#ifndef TARVO_TOOLS_SERVICE_SERVICE_TESTING_H_
#define TARVO_TOOLS_SERVICE_SERVICE_TESTING_H_

#include <cstdint>
#include <string>

#include "wire/compiled_envelope_key.h"
#include "wire/header.pb.h"
#include "wire/message_codec.h"
#include "wire/packet.h"

namespace tarvo::tools::testing {

// A request packet: the common header and `body` enciphered with the build's key.
inline std::string RequestPacket(std::uint32_t command, std::uint32_t sequence,
                                 const std::string& echo_text, const std::string& body,
                                 std::uint16_t body_type) {
  CommonHeader h;
  h.set_command(command);
  h.set_header_kind(1);
  h.set_sequence(sequence);
  h.set_machine_id(std::string(32, '0'));
  h.set_protocol_version(0x0100000000000001u);
  h.set_echo_text(echo_text);
  h.set_client_id(7);
  h.set_status(0);
  std::string packet;
  AppendBlock(&packet, 0, h);
  std::string enciphered;
  EXPECT_TRUE(EncipherBody(body, kCompiledEnvelopeKey, &enciphered));
  AppendBlockHeader(&packet, {static_cast<std::uint32_t>(enciphered.size()), body_type});
  return packet + enciphered;
}

struct ReplyPacketParts {
  bool ok = false;
  CommonHeader header;
  std::uint32_t body_type = 0;
  std::string body;  // deciphered
};

// Takes a reply packet apart; `ok` is false when it is not exactly two blocks whose
// body deciphers with the build's key.
inline ReplyPacketParts SplitReply(const std::string& packet) {
  ReplyPacketParts out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  if (packet.size() < 2 * kBlockHeaderBytes) return out;
  const BlockHeader h1 = ReadBlockHeader(p);
  if (h1.length > packet.size() - 2 * kBlockHeaderBytes) return out;
  if (!DecodeMessage(p + kBlockHeaderBytes, h1.length, &out.header)) return out;
  const BlockHeader h2 = ReadBlockHeader(p + kBlockHeaderBytes + h1.length);
  if (h2.length != packet.size() - 2 * kBlockHeaderBytes - h1.length) return out;
  out.body_type = h2.block_type;
  if (h2.length > 0) {
    out.body.resize(h2.length);
    std::size_t n = out.body.size();
    if (!EnvelopeDecipher(p + 2 * kBlockHeaderBytes + h1.length, h2.length,
                          reinterpret_cast<std::uint8_t*>(&out.body[0]), &n,
                          kCompiledEnvelopeKey)) {
      return out;
    }
    out.body.resize(n);
  }
  out.ok = true;
  return out;
}

}  // namespace tarvo::tools::testing

#endif  // TARVO_TOOLS_SERVICE_SERVICE_TESTING_H_
