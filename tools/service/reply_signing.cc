/*
 * Signs a finished reply when its request carries a nonce. The reply's command, sequence, status
 * and body, the nonce and the server text are packed into one byte string, the signer signs that
 * string, and the signature goes into the reply header. Responses reach this through the
 * process-wide setting, a single static without a lock, so it has to be set before other threads
 * read it.
 */
#include "tools/service/reply_signing.h"

#include <sodium.h>

#include <cstring>

#include "tools/service/hex_key.h"
#include "wire/reply_verify.h"

namespace tarvo::tools {
namespace {

// The signer is borrowed, not owned; null means replies go out unsigned.
struct ProcessSigning {
  const ReplySigner* signer = nullptr;
  std::string server;
};

// A function-local static is built on first use, so it does not depend on the initialization order
// of other globals.
ProcessSigning& Process() {
  static ProcessSigning signing;
  return signing;
}

}  // namespace

// A plain memset on a dying object may be optimized away; sodium_memzero is not.
ReplySigner::~ReplySigner() { sodium_memzero(secret_.data(), secret_.size()); }

bool ReplySigner::SetSeed(const std::uint8_t* seed) {
  static_assert(kSigningSeedBytes == crypto_sign_SEEDBYTES, "Ed25519 seed size");
  // StartSodium runs first, and && skips key making if it fails. usable_ is set anew on each call.
  usable_ = StartSodium() && crypto_sign_seed_keypair(public_.data(), secret_.data(), seed) == 0;
  return usable_;
}

// High half first: byte 0xA5 gives "a5".
std::string ReplySigner::PublicKeyHex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : public_) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

ReplySignature ReplySigner::Sign(const std::string& signed_bytes) const {
  ReplySignature signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                       signed_bytes.size(), secret_.data());
  return signature;
}

void SignReplyHeader(const ReplySigner& signer, const std::string& server,
                     const CommonHeader& request, std::uint32_t body_type, const std::string& body,
                     CommonHeader* reply) {
  ReplySignedFacts facts;
  if (!signer.usable() || !ReadRequestNonce(request, &facts.nonce)) return;
  facts.command = reply->command();
  facts.sequence = reply->sequence();
  facts.status = reply->status();
  facts.body_type = body_type;
  facts.server = server;
  facts.body = reinterpret_cast<const std::uint8_t*>(body.data());
  facts.body_len = body.size();
  std::string signed_bytes;
  // A failure here leaves the reply unsigned, with no error to the caller.
  if (!ReplySignedBytes(facts, &signed_bytes)) return;
  const ReplySignature signature = signer.Sign(signed_bytes);
  reply->set_reply_signature(signature.data(), signature.size());
}

void SetProcessReplySigning(const ReplySigner* signer, std::string server) {
  Process().signer = signer;
  Process().server = std::move(server);
}

void SignReplyWithProcessKey(const CommonHeader& request, std::uint32_t body_type,
                             const std::string& body, CommonHeader* reply) {
  const ProcessSigning& signing = Process();
  if (signing.signer == nullptr) return;
  SignReplyHeader(*signing.signer, signing.server, request, body_type, body, reply);
}

bool ParseSigningSeed(const std::string& text, std::array<std::uint8_t, kSigningSeedBytes>* seed) {
  // The reason is dropped; callers learn only that the text was refused.
  std::string problem;
  return ParseHexKeyText(text, seed->data(), seed->size(), &problem);
}

}  // namespace tarvo::tools
