// Feeds outside bytes to the reply's signature checking: the packet is split, its
// signature field read and the signed byte string built over what the reply says, as a
// verifying library does. No crash, no read past the input, a signature only of 64
// bytes, and a check that never passes for bytes nobody signed.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "wire/common_header.h"
#include "wire/packet.h"
#include "wire/reply_signature.h"
#include "wire/reply_verify.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past the end.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = data[i];
  tarvo::PacketHeaders headers(0, 0, "");
  tarvo::ReplyPacketView view{};
  if (!tarvo::ParseReplyPacket(bytes.get(), size, &headers, &view)) return 0;
  tarvo::ReplySignature signature{};
  const tarvo::SignatureField field = tarvo::ReadReplySignature(headers.reply_header, &signature);
  if (field != tarvo::SignatureField::kPresent) {
    Check(!headers.reply_header.has_reply_signature() ||
          headers.reply_header.reply_signature().size() != tarvo::kReplySignatureBytes);
    return 0;
  }
  tarvo::ReplySignedFacts facts;
  facts.command = view.facts.command;
  facts.sequence = view.facts.sequence;
  facts.status = view.facts.status;
  facts.body_type = view.facts.body_type;
  facts.server = headers.reply_header.echo_text();
  facts.body = view.payload;
  facts.body_len = view.payload_len;
  std::string signed_bytes;
  Check(tarvo::ReplySignedBytes(facts, &signed_bytes));
  Check(signed_bytes.size() >= view.payload_len + facts.server.size());
  // A fixed key that no input was signed with: nothing may verify under it.
  static const tarvo::ReplyVerifyKey* key = [] {
    static tarvo::ReplyVerifyKey k;
    const std::uint8_t base_point[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                         0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    Check(k.Set(base_point));
    return &k;
  }();
  Check(!key->Verify(signed_bytes, signature));
  return 0;
}
