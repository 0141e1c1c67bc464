// Signed replies: what a signing service signs and a verifying library checks.
//
// A library built with a verify key puts a fresh random nonce into the header of
// every request but the hello, whose reply reaches no host (CommonHeader field 1001,
// 16 bytes). A service with a signing key answers
// such a request with an Ed25519 signature (field 1002, 64 bytes) over the byte
// string below; a library with a verify key hands a reply to its host only when that
// signature verifies. The string binds the reply to the request it answers (nonce,
// sequence), to what the host is told (command, status, body type, body) and to the
// server the host called, so that an old reply, a reply to another request, one of
// another service with the same key, or a changed one does not verify.
//
// The signed byte string is a run of items, each a 4-byte big-endian length followed
// by that many bytes, in this order:
//   1. the context label "tarvorpc reply signature v1" (27 bytes);
//   2. the request's nonce (16 bytes);
//   3. the reply's command, 4. the request's sequence, 5. the reply's status,
//      6. the reply's body type: each 4 bytes, big-endian;
//   7. the server text the host called, ASCII letters in lower case;
//   8. the reply's deciphered body.
// Every item carries its length, so no two different inputs give the same string.
//
// The functions keep no state and may run on any number of threads at once.
#ifndef TARVO_WIRE_REPLY_SIGNATURE_H_
#define TARVO_WIRE_REPLY_SIGNATURE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/header.pb.h"

namespace tarvo {

inline constexpr std::size_t kReplyNonceBytes = 16;
inline constexpr std::size_t kReplySignatureBytes = 64;
inline constexpr char kReplySignatureContext[] = "tarvorpc reply signature v1";

using ReplyNonce = std::array<std::uint8_t, kReplyNonceBytes>;
using ReplySignature = std::array<std::uint8_t, kReplySignatureBytes>;

// What a signature covers; `body` points at `body_len` deciphered bytes (null allowed
// when body_len is 0).
struct ReplySignedFacts {
  ReplyNonce nonce{};
  std::uint32_t command = 0;
  std::uint32_t sequence = 0;
  std::uint32_t status = 0;
  std::uint32_t body_type = 0;
  std::string server;
  const std::uint8_t* body = nullptr;
  std::size_t body_len = 0;
};

// Replaces *out with the signed byte string of `facts` (format above). False, with
// *out empty, when the server text or the body is too long for a 4-byte length.
[[nodiscard]] bool ReplySignedBytes(const ReplySignedFacts& facts, std::string* out);

enum class SignatureField {
  kAbsent,     // the header has no signature field
  kMalformed,  // it has one, but not of 64 bytes
  kPresent,    // *out holds the 64 bytes
};

// Reads the signature field of a reply header. *out is written only for kPresent.
SignatureField ReadReplySignature(const CommonHeader& reply, ReplySignature* out);

// Reads the nonce field of a request header: true with *out set when the field holds
// exactly 16 bytes; false, *out untouched, when it is absent or of another length
// (the service then answers unsigned, as to a library that does not verify).
bool ReadRequestNonce(const CommonHeader& request, ReplyNonce* out);

}  // namespace tarvo

#endif  // TARVO_WIRE_REPLY_SIGNATURE_H_
