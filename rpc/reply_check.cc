#include "rpc/reply_check.h"

#include "wire/reply_verify.h"

namespace tarvo {
namespace {

// The compiled-in key, checked on first use. Null when it is not a usable key (or
// libsodium could not start): every reply then fails its check.
const ReplyVerifyKey* CompiledKey() {
  static const ReplyVerifyKey* const key = [] {
    static ReplyVerifyKey k;
    return k.Set(kCompiledReplyVerifyKey) ? &k : nullptr;
  }();
  return key;
}

}  // namespace

bool RepliesMustVerify() { return kCompiledReplyVerifyKeySet; }

bool AddRequestNonce(CommonHeader* request_header, ReplyNonce* nonce) {
  if (!kCompiledReplyVerifyKeySet) return false;
  // Without libsodium there is no random source: no nonce is drawn, and the reply
  // fails its check all the same, since CompiledKey() fails for the same reason.
  if (StartSodium()) DrawReplyNonce(nonce);
  request_header->set_reply_nonce(nonce->data(), nonce->size());
  return true;
}

std::string CheckReply(const CommonHeader& reply_header, const ReplyNonce& nonce,
                       std::uint32_t command, std::uint32_t sequence, std::uint32_t status,
                       std::uint32_t body_type, const std::string& server, const std::uint8_t* body,
                       std::size_t body_len) {
  ReplySignature signature;
  switch (ReadReplySignature(reply_header, &signature)) {
    case SignatureField::kAbsent:
      return "the reply carries no signature (the service does not sign, or something on the "
             "way removed it)";
    case SignatureField::kMalformed:
      return "the reply's signature field holds " +
             std::to_string(reply_header.reply_signature().size()) + " bytes, not " +
             std::to_string(kReplySignatureBytes);
    case SignatureField::kPresent:
      break;
  }
  const ReplyVerifyKey* key = CompiledKey();
  if (key == nullptr) {
    return "the library's reply verify key is not a valid Ed25519 public key, or libsodium "
           "could not start";
  }
  ReplySignedFacts facts;
  facts.nonce = nonce;
  facts.command = command;
  facts.sequence = sequence;
  facts.status = status;
  facts.body_type = body_type;
  facts.server = server;
  facts.body = body;
  facts.body_len = body_len;
  std::string signed_bytes;
  if (!ReplySignedBytes(facts, &signed_bytes)) return "the reply is too large to check";
  if (!key->Verify(signed_bytes, signature)) {
    return "the reply's signature does not verify with the library's key (a changed or "
           "replayed reply, or one signed with another key or for another server text)";
  }
  return std::string();
}

}  // namespace tarvo
