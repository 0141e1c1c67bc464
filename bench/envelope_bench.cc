// The envelope cipher against its floor: a plain loop of 16-round TEA blocks
// over the same number of 8-byte blocks, in place, with the key words loaded
// once. What the envelope adds is its chaining, its random pad and salt, the
// copy into the caller's buffer and the trailing zero check. Both report MB/s
// of plaintext: the floor walks as many blocks as the envelope of that
// plaintext has (pad, salt and zeros included), so the ratio shows the mode's
// own cost, not the size of its padding.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "wire/envelope.h"

namespace tarvo::bench {
namespace {

// Any key: the cost does not depend on it.
constexpr EnvelopeKey kKey{{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67,
                            0x89, 0xab, 0xcd, 0xef}};
constexpr std::uint32_t kDelta = 0x9E3779B9u;

std::uint32_t Load(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void Store(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct KeyWords {
  std::uint32_t k0, k1, k2, k3;
};

KeyWords Words(const EnvelopeKey& key) {
  return {Load(key.bytes), Load(key.bytes + 4), Load(key.bytes + 8), Load(key.bytes + 12)};
}

void FloorEncipher(std::uint8_t* data, std::size_t blocks, const KeyWords& k) {
  for (std::size_t b = 0; b < blocks; ++b, data += 8) {
    std::uint32_t y = Load(data), z = Load(data + 4), sum = 0;
    for (int round = 0; round < 16; ++round) {
      sum += kDelta;
      y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
      z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
    Store(y, data);
    Store(z, data + 4);
  }
}

void FloorDecipher(std::uint8_t* data, std::size_t blocks, const KeyWords& k) {
  for (std::size_t b = 0; b < blocks; ++b, data += 8) {
    std::uint32_t y = Load(data), z = Load(data + 4), sum = kDelta * 16u;
    for (int round = 0; round < 16; ++round) {
      z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
      y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
      sum -= kDelta;
    }
    Store(y, data);
    Store(z, data + 4);
  }
}

// The same loop with each block's input XORed with the previous block's output,
// in registers: the least a chaining mode costs. A chained block cannot start
// before the one ahead of it ends, where the plain loop lets the processor
// overlap blocks.
void FloorChainedEncipher(std::uint8_t* data, std::size_t blocks, const KeyWords& k) {
  std::uint32_t py = 0, pz = 0;
  for (std::size_t b = 0; b < blocks; ++b, data += 8) {
    std::uint32_t y = Load(data) ^ py, z = Load(data + 4) ^ pz, sum = 0;
    for (int round = 0; round < 16; ++round) {
      sum += kDelta;
      y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
      z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    }
    py = y;
    pz = z;
    Store(y, data);
    Store(z, data + 4);
  }
}

std::vector<std::uint8_t> Plaintext(std::size_t n) {
  std::vector<std::uint8_t> plain(n);
  for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return plain;
}

void EnvelopeEncipherBench(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> plain = Plaintext(n);
  std::vector<std::uint8_t> env(EnvelopeCipherLength(n));
  std::size_t len = 0;
  for (auto _ : state) {
    EnvelopeEncipher(plain.data(), n, env.data(), env.size(), &len, kKey);
    benchmark::DoNotOptimize(env.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void EnvelopeDecipherBench(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> plain = Plaintext(n);
  std::vector<std::uint8_t> env(EnvelopeCipherLength(n));
  std::size_t len = 0;
  EnvelopeEncipher(plain.data(), n, env.data(), env.size(), &len, kKey);
  std::vector<std::uint8_t> out(n);
  for (auto _ : state) {
    std::size_t out_len = out.size();
    if (!EnvelopeDecipher(env.data(), env.size(), out.data(), &out_len, kKey)) {
      state.SkipWithError("the envelope did not decipher");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void FloorEncipherBench(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(EnvelopeCipherLength(n), 0x5a);
  const KeyWords k = Words(kKey);
  for (auto _ : state) {
    FloorEncipher(data.data(), data.size() / 8, k);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void FloorDecipherBench(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(EnvelopeCipherLength(n), 0x5a);
  const KeyWords k = Words(kKey);
  for (auto _ : state) {
    FloorDecipher(data.data(), data.size() / 8, k);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void FloorChainedEncipherBench(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(EnvelopeCipherLength(n), 0x5a);
  const KeyWords k = Words(kKey);
  for (auto _ : state) {
    FloorChainedEncipher(data.data(), data.size() / 8, k);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

BENCHMARK(EnvelopeEncipherBench)->Name("envelope/encipher")->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(FloorEncipherBench)->Name("floor/encipher")->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(FloorChainedEncipherBench)
    ->Name("floor_chained/encipher")
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536);
BENCHMARK(EnvelopeDecipherBench)->Name("envelope/decipher")->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(FloorDecipherBench)->Name("floor/decipher")->Arg(64)->Arg(1024)->Arg(65536);

}  // namespace
}  // namespace tarvo::bench

BENCHMARK_MAIN();
