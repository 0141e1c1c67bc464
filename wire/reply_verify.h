// Checking reply signatures (wire/reply_signature.h) with libsodium: Ed25519 in
// constant time, never code of our own. Also the request nonces, from the system's
// random source through libsodium.
//
// A ReplyVerifyKey is checked once when it is set and only read afterwards, so any
// number of threads may verify with one key at once. StartSodium is safe to call
// from any thread, any number of times.
#ifndef TARVO_WIRE_REPLY_VERIFY_H_
#define TARVO_WIRE_REPLY_VERIFY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/reply_signature.h"

namespace tarvo {

inline constexpr std::size_t kReplyVerifyKeyBytes = 32;

// Initialises libsodium once per process. False when it could not start (no random
// source); nothing of it may be used then.
bool StartSodium();

// Fills *nonce with 16 bytes from the system's random source. Precondition:
// StartSodium() returned true.
void DrawReplyNonce(ReplyNonce* nonce);

class ReplyVerifyKey {
 public:
  // Takes the 32 bytes at `bytes` as the Ed25519 public key, checked once here: true
  // when libsodium started and they are a valid point of the curve, not one of small
  // order (which a forger could satisfy); false otherwise, and the key stays unusable.
  [[nodiscard]] bool Set(const std::uint8_t* bytes);

  bool usable() const { return usable_; }

  // True when `signature` is a valid signature of `signed_bytes` under this key.
  // False for any other signature, and always when the key is not usable.
  bool Verify(const std::string& signed_bytes, const ReplySignature& signature) const;

 private:
  std::array<std::uint8_t, kReplyVerifyKeyBytes> key_{};
  bool usable_ = false;
};

}  // namespace tarvo

#endif  // TARVO_WIRE_REPLY_VERIFY_H_
