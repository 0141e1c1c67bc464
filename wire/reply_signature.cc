/*
 * Builds the byte string that a reply signature covers, and copies the signature and the nonce out
 * of protobuf headers. Sizes are checked first; then small append helpers write each item behind
 * its length. The two readers compare a field's length with the fixed array size before they copy.
 */
#include "wire/reply_signature.h"

#include <cstring>
#include <limits>

namespace tarvo {
namespace {

void AppendLength(std::string* out, std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  // The shifts put the high byte first whatever the machine's byte order: 27 becomes 00 00 00 1B.
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xFF),
                         static_cast<char>(v >> 8 & 0xFF), static_cast<char>(v & 0xFF)};
  out->append(bytes, 4);
}

void AppendItem(std::string* out, const void* data, std::size_t n) {
  AppendLength(out, n);
  if (n > 0) out->append(static_cast<const char*>(data), n);
}

void AppendNumber(std::string* out, std::uint32_t v) {
  AppendLength(out, 4);
  // A value has the same four-byte form as a length, so the helper serves for both: 1001 gives 00
  // 00 00 04 00 00 03 E9.
  AppendLength(out, v);
}

}  // namespace

bool ReplySignedBytes(const ReplySignedFacts& facts, std::string* out) {
  out->clear();
  constexpr std::size_t kMaxItem = std::numeric_limits<std::uint32_t>::max();
  // Checked before anything is appended, so the cast in AppendLength cannot cut a size short and a
  // refusal leaves *out empty.
  if (facts.server.size() > kMaxItem || facts.body_len > kMaxItem) return false;
  constexpr std::size_t kLabelBytes = sizeof(kReplySignatureContext) - 1;
  out->reserve(8 * 4 + kLabelBytes + kReplyNonceBytes + 4 * 4 + facts.server.size() +
               facts.body_len);
  AppendItem(out, kReplySignatureContext, kLabelBytes);
  AppendItem(out, facts.nonce.data(), facts.nonce.size());
  AppendNumber(out, facts.command);
  AppendNumber(out, facts.sequence);
  AppendNumber(out, facts.status);
  AppendNumber(out, facts.body_type);
  // Host names are not case-sensitive: "Updates.Example" and "updates.example" are one
  // service.
  AppendLength(out, facts.server.size());
  // Lowering a letter keeps the byte count, so the length already written stays right. The
  // explicit A to Z test does not depend on the locale.
  for (const char c : facts.server) {
    out->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  AppendItem(out, facts.body, facts.body_len);
  return true;
}

SignatureField ReadReplySignature(const CommonHeader& reply, ReplySignature* out) {
  if (!reply.has_reply_signature()) return SignatureField::kAbsent;
  const std::string& field = reply.reply_signature();
  if (field.size() != kReplySignatureBytes) return SignatureField::kMalformed;
  std::memcpy(out->data(), field.data(), kReplySignatureBytes);
  return SignatureField::kPresent;
}

bool ReadRequestNonce(const CommonHeader& request, ReplyNonce* out) {
  if (!request.has_reply_nonce() || request.reply_nonce().size() != kReplyNonceBytes) {
    return false;
  }
  std::memcpy(out->data(), request.reply_nonce().data(), kReplyNonceBytes);
  return true;
}

}  // namespace tarvo
