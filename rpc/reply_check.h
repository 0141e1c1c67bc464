// The library's side of signed replies: the verify key it was built with (the
// TARVO_REPLY_VERIFY_KEY setting, compiled into a file of its own), the nonce each
// request (not a hello) carries when the key is set, and the check of each reply
// before its body reaches the host.
//
// Without the setting nothing here changes a request or a reply. The key is parsed
// and checked once per process, on first use, and only read afterwards; the other
// functions work on the call's own records, on the call's thread.
#ifndef TARVO_RPC_REPLY_CHECK_H_
#define TARVO_RPC_REPLY_CHECK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/header.pb.h"
#include "wire/reply_signature.h"
#include "wire/reply_verify.h"

namespace tarvo {

// Defined by the generated key file that the library is linked with.
extern const bool kCompiledReplyVerifyKeySet;
extern const std::uint8_t kCompiledReplyVerifyKey[kReplyVerifyKeyBytes];

// True when the library was built with a verify key: every reply handed to the host
// must then verify.
bool RepliesMustVerify();

// With a verify key: draws a fresh nonce into *nonce and puts it into the request
// header. Without one: nothing, and false.
bool AddRequestNonce(CommonHeader* request_header, ReplyNonce* nonce);

// Checks the reply to a request that carried `nonce`: its header (the signature
// field), its facts and its deciphered body, for the server text `server`. Empty when
// the signature verifies; otherwise what failed, for the last-error text ("carries no
// signature", "its signature does not verify", ...).
std::string CheckReply(const CommonHeader& reply_header, const ReplyNonce& nonce,
                       std::uint32_t command, std::uint32_t sequence, std::uint32_t status,
                       std::uint32_t body_type, const std::string& server, const std::uint8_t* body,
                       std::size_t body_len);

}  // namespace tarvo

#endif  // TARVO_RPC_REPLY_CHECK_H_
