/*
 * Signs reply headers with an Ed25519 key, for the server name the client called.
 * SignReplyWithProcessKey takes the process-wide signer, picks the server text by the Host field
 * and passes both to SignReplyHeader, which builds the signed bytes and stores the signature. The
 * process setting has no lock, so it must be in place before threads start to sign.
 */
#include "tools/service/reply_signing.h"

#include <sodium.h>

#include <cstring>

#include "tools/service/hex_key.h"
#include "wire/reply_verify.h"

namespace tarvo::tools {
namespace {

struct ProcessSigning {
  const ReplySigner* signer = nullptr;
  std::vector<std::string> servers;
};

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

ProcessSigning& Process() {
  static ProcessSigning signing;
  return signing;
}

}  // namespace

// sodium_memzero is used because a compiler may drop a plain memset on an object about to die.
ReplySigner::~ReplySigner() { sodium_memzero(secret_.data(), secret_.size()); }

bool ReplySigner::SetSeed(const std::uint8_t* seed) {
  static_assert(kSigningSeedBytes == crypto_sign_SEEDBYTES, "Ed25519 seed size");
  usable_ = StartSodium() && crypto_sign_seed_keypair(public_.data(), secret_.data(), seed) == 0;
  return usable_;
}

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
  // Command, sequence and status are copied into the signed bytes here, so changing them in the
  // reply afterwards would break the signature. On an early return the reply stays unsigned.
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
  if (!ReplySignedBytes(facts, &signed_bytes)) return;
  const ReplySignature signature = signer.Sign(signed_bytes);
  reply->set_reply_signature(signature.data(), signature.size());
}

void SetProcessReplySigning(const ReplySigner* signer, std::vector<std::string> servers) {
  // An empty list turns signing off, which keeps SignedServerFor from calling front() on an empty
  // vector.
  Process().signer = servers.empty() ? nullptr : signer;
  Process().servers = std::move(servers);
}

const std::string& SignedServerFor(const std::vector<std::string>& servers,
                                   const std::string& host) {
  // "[2001:DB8::1]:80" loses its port and is then tried both with and without brackets.
  // "2001:db8::80" keeps its end, because its first colon is not the one before "80". The result
  // refers into servers, so it lives only as long as that list.
  std::string name = host;
  // A name or an IPv4 address ends in ":80" only as a port; an IPv6 one only in brackets.
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ":80") == 0 &&
      (name.front() == '[' ? name[name.size() - 4] == ']' : name.find(':') == name.size() - 3)) {
    name.resize(name.size() - 3);
  }
  const std::string bare = name.size() > 2 && name.front() == '[' && name.back() == ']'
                               ? name.substr(1, name.size() - 2)
                               : std::string();
  for (const std::string& server : servers) {
    if (EqualsNoCase(server, name) || (!bare.empty() && EqualsNoCase(server, bare))) {
      return server;
    }
  }
  return servers.front();
}

void SignReplyWithProcessKey(const CommonHeader& request, const std::string& host,
                             std::uint32_t body_type, const std::string& body,
                             CommonHeader* reply) {
  const ProcessSigning& signing = Process();
  if (signing.signer == nullptr) return;
  SignReplyHeader(*signing.signer, SignedServerFor(signing.servers, host), request, body_type, body,
                  reply);
}

bool ParseSigningSeed(const std::string& text, std::array<std::uint8_t, kSigningSeedBytes>* seed) {
  // The reason for a refusal is dropped; callers learn only that the text was not a seed.
  std::string problem;
  return ParseHexKeyText(text, seed->data(), seed->size(), &problem);
}

}  // namespace tarvo::tools
