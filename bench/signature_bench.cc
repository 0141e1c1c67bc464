// What a signed reply adds to a call, side by side in one run. First the library's
// work on a download-address reply without a verify key (decipher the body) and with
// one (a nonce drawn for the request, then decipher, build the signed byte string and
// verify the Ed25519 signature), the network and the service left out. Then whole
// calls against one signing tarvo-service on loopback, each iteration one call through
// the shipped library (no verify key) and one through the library built with the
// development key, so that both meet the same machine at the same moment; the
// difference of their medians is what verification adds to a call, signing included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "bench/service_process.h"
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

// A signing tarvo-service on ServiceIp(kSigningService), signing for that address,
// with the development key; stopped at exit.
constexpr int kSigningService = 7;

class SigningService {
 public:
  SigningService() {
    char dir[] = "/tmp/tarvo-signature-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    const std::string key = dir_ + "/signing.key";
    std::ofstream(key) << TARVO_DEV_REPLY_SIGNING_SEED << "\n";
    ::chmod(key.c_str(), 0600);
    const std::string ip = ServiceIp(kSigningService);
    pid_ = SpawnService(ip, {"--signing-key-file", key});
    for (int i = 0; i < 200 && pid_ != 0 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      up_ = LibraryCall(ip) == 0;
    }
  }
  ~SigningService() {
    if (pid_ != 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::remove((dir_ + "/signing.key").c_str());
      ::rmdir(dir_.c_str());
    }
  }
  bool up() const { return up_; }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  bool up_ = false;
};

void CallWithoutAndWithVerifyKey(benchmark::State& state) {
  static SigningService service;
  static LoadedLibrary verifying;
  static const bool loaded = LoadOrSay("signature_bench", TARVORPC_DEVKEY_LIBRARY_PATH, &verifying);
  if (!service.up() || !loaded) {
    state.SkipWithError("no signing service, or no library with the development key");
    return;
  }
  const std::string server = ServiceIp(kSigningService);
  std::vector<double> without_key;
  std::vector<double> with_key;
  for (auto _ : state) {
    std::uint64_t t0 = NowNs();
    const std::int32_t plain = LibraryCall(server);
    without_key.push_back(static_cast<double>(NowNs() - t0));
    t0 = NowNs();
    const std::int32_t verified = LibraryCall(verifying, server);
    with_key.push_back(static_cast<double>(NowNs() - t0));
    if (plain != 0 || verified != 0) {
      state.SkipWithError(
          ("calls gave " + std::to_string(plain) + " and " + std::to_string(verified)).c_str());
      return;
    }
  }
  const double off = Median(&without_key) / 1000.0;
  const double on = Median(&with_key) / 1000.0;
  state.counters["without_key_us"] = off;
  state.counters["with_key_us"] = on;
  state.counters["added_us"] = on - off;
}

BENCHMARK(ReplyWithoutVerifyKey);
BENCHMARK(ReplyWithVerifyKey);
BENCHMARK(CallWithoutAndWithVerifyKey)->Iterations(2000);

}  // namespace
}  // namespace tarvo::bench

BENCHMARK_MAIN();
