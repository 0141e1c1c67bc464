// What a signed reply adds to a call, side by side in one run: the library's work on
// a download-address reply without a verify key (decipher the body) and with one (a
// nonce drawn for the request, then decipher, build the signed byte string and verify
// the Ed25519 signature). The difference is the per-call cost of verification; the
// network and the service are the same either way and left out.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "tools/service/reply_signing.h"
#include "wire/envelope.h"
#include "wire/message_codec.h"
#include "wire/packet.h"
#include "wire/promotion.pb.h"
#include "wire/reply_signature.h"
#include "wire/reply_verify.h"

namespace tarvo::bench {
namespace {

const EnvelopeKey kKey{{0x74, 0x61, 0x72, 0x76, 0x30, 0x20, 0x64, 0x65, 0x76, 0x2d, 0x6f, 0x6e,
                        0x6c, 0x79, 0x20, 0x6b}};

struct Reply {
  std::string enciphered;
  ReplyNonce nonce{};
  ReplySignature signature{};
  ReplyVerifyKey key;
};

// A download-address reply as the sample catalog gives one, signed for its request.
const Reply& TheReply() {
  static const Reply* reply = [] {
    auto* r = new Reply;
    PromotionResponse answer;
    answer.set_category(4);
    answer.set_kind(2);
    answer.set_result(0);
    answer.set_download_addr("http://downloads.example/kind2/update-5.zip");
    std::string body;
    if (!EncodeMessage(answer, &body) || !EncipherBody(body, kKey, &r->enciphered)) std::abort();
    tools::ReplySigner signer;
    if (!signer.SetSeed(std::array<std::uint8_t, 32>{9}.data())) std::abort();
    DrawReplyNonce(&r->nonce);
    ReplySignedFacts facts;
    facts.nonce = r->nonce;
    facts.command = 8;
    facts.sequence = 1001;
    facts.body_type = 2;
    facts.server = "downloads.example";
    facts.body = reinterpret_cast<const std::uint8_t*>(body.data());
    facts.body_len = body.size();
    std::string bytes;
    if (!ReplySignedBytes(facts, &bytes)) std::abort();
    r->signature = signer.Sign(bytes);
    std::array<std::uint8_t, 32> public_key{};
    const std::string hex = signer.PublicKeyHex();
    for (std::size_t i = 0; i < 32; ++i)
      public_key[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    if (!r->key.Set(public_key.data())) std::abort();
    return r;
  }();
  return *reply;
}

std::size_t Decipher(const Reply& r, std::vector<std::uint8_t>* plain) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(r.enciphered.data());
  const std::size_t capacity = EnvelopePlainLength(p, r.enciphered.size(), kKey);
  plain->resize(capacity + 1);
  std::size_t n = capacity;
  if (!EnvelopeDecipher(p, r.enciphered.size(), plain->data(), &n, kKey)) std::abort();
  return n;
}

void ReplyWithoutVerifyKey(benchmark::State& state) {
  const Reply& r = TheReply();
  std::vector<std::uint8_t> plain;
  for (auto _ : state) benchmark::DoNotOptimize(Decipher(r, &plain));
}

void ReplyWithVerifyKey(benchmark::State& state) {
  const Reply& r = TheReply();
  std::vector<std::uint8_t> plain;
  ReplyNonce nonce{};
  std::string bytes;
  for (auto _ : state) {
    DrawReplyNonce(&nonce);  // the request's nonce
    benchmark::DoNotOptimize(nonce);
    const std::size_t n = Decipher(r, &plain);
    ReplySignedFacts facts;
    facts.nonce = r.nonce;
    facts.command = 8;
    facts.sequence = 1001;
    facts.body_type = 2;
    facts.server = "downloads.example";
    facts.body = plain.data();
    facts.body_len = n;
    if (!ReplySignedBytes(facts, &bytes) || !r.key.Verify(bytes, r.signature)) {
      state.SkipWithError("the reply does not verify");
      return;
    }
  }
}

BENCHMARK(ReplyWithoutVerifyKey);
BENCHMARK(ReplyWithVerifyKey);

}  // namespace
}  // namespace tarvo::bench

BENCHMARK_MAIN();
