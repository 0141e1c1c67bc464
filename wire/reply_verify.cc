/*
 * Wraps libsodium's start-up, random bytes and Ed25519 check; a key has to pass Set, which starts
 * the library itself, before Verify will use it.
 */
#include "wire/reply_verify.h"

#include <sodium.h>

#include <cstring>
#include <mutex>

namespace tarvo {

bool StartSodium() {
  static std::once_flag once;
  static bool started = false;
  // sodium_init returns 1 when the process has already initialised it, so that counts as success.
  // A failure is remembered and not retried.
  std::call_once(once, [] { started = sodium_init() >= 0; });
  return started;
}

void DrawReplyNonce(ReplyNonce* nonce) { randombytes_buf(nonce->data(), nonce->size()); }

bool ReplyVerifyKey::Set(const std::uint8_t* bytes) {
  static_assert(kReplyVerifyKeyBytes == crypto_sign_PUBLICKEYBYTES, "Ed25519 public key size");
  static_assert(kReplySignatureBytes == crypto_sign_BYTES, "Ed25519 signature size");
  // Cleared first, so a failed Set also retires a key that was usable before.
  usable_ = false;
  if (!StartSodium()) return false;
  if (crypto_core_ed25519_is_valid_point(bytes) != 1) return false;
  std::memcpy(key_.data(), bytes, key_.size());
  usable_ = true;
  return true;
}

bool ReplyVerifyKey::Verify(const std::string& signed_bytes,
                            const ReplySignature& signature) const {
  if (!usable_) return false;
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                     signed_bytes.size(), key_.data()) == 0;
}

}  // namespace tarvo
