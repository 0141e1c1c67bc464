// The service's side of signed replies (wire/reply_signature.h): the signing key, the
// signature a reply header gets, and the process's signing setting.
//
// A ReplySigner holds an Ed25519 key pair made from a 32-byte seed; it is only read
// after SetSeed, so any number of threads may sign with it at once. The process's
// setting (SetProcessReplySigning) is made once at start-up, before any connection
// is served, and only read afterwards.
#ifndef TARVO_TOOLS_SERVICE_REPLY_SIGNING_H_
#define TARVO_TOOLS_SERVICE_REPLY_SIGNING_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wire/header.pb.h"
#include "wire/reply_signature.h"

namespace tarvo::tools {

inline constexpr std::size_t kSigningSeedBytes = 32;

class ReplySigner {
 public:
  ReplySigner() = default;
  ReplySigner(const ReplySigner&) = delete;
  ReplySigner& operator=(const ReplySigner&) = delete;
  ~ReplySigner();  // wipes the secret key

  // Makes the key pair from the 32 bytes at `seed`. False when libsodium could not
  // start; the signer is then unusable.
  [[nodiscard]] bool SetSeed(const std::uint8_t* seed);
  bool usable() const { return usable_; }

  // The public key as 64 lowercase hexadecimal digits: the library's
  // TARVO_REPLY_VERIFY_KEY setting.
  std::string PublicKeyHex() const;

  // The signature of `signed_bytes`. Precondition: usable().
  ReplySignature Sign(const std::string& signed_bytes) const;

 private:
  std::array<std::uint8_t, 64> secret_{};
  std::array<std::uint8_t, 32> public_{};
  bool usable_ = false;
};

// Puts into `reply` (a reply header with command, sequence and status set) the
// signature over the signed byte string for `request`'s nonce, `body_type`, the
// deciphered reply `body` and `server`. Does nothing when `request` carries no nonce
// of 16 bytes: a library that does not verify gets the reply it always got.
void SignReplyHeader(const ReplySigner& signer, const std::string& server,
                     const CommonHeader& request, std::uint32_t body_type, const std::string& body,
                     CommonHeader* reply);

// The process's signing: `signer` (null: replies go unsigned) and the server texts
// hosts call the service by, the first of them the default. `signer` must outlive
// every reply.
void SetProcessReplySigning(const ReplySigner* signer, std::vector<std::string> servers);

// The server text of `servers` that a request's Host field `host` names (letters in
// any case; "[v6]" also names a bare "v6"; a ":80" after it is the port hosts call
// anyway), else the first. Precondition: `servers` is not empty.
const std::string& SignedServerFor(const std::vector<std::string>& servers,
                                   const std::string& host);

// SignReplyHeader with the process's signing, when it has a signer, for the server
// text SignedServerFor picks by the request's Host field `host`.
void SignReplyWithProcessKey(const CommonHeader& request, const std::string& host,
                             std::uint32_t body_type, const std::string& body, CommonHeader* reply);

// Reads a 64-digit hexadecimal seed (surrounding blanks and line ends allowed) into
// seed. False, *seed untouched, for anything else.
bool ParseSigningSeed(const std::string& text, std::array<std::uint8_t, kSigningSeedBytes>* seed);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_REPLY_SIGNING_H_
