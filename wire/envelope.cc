#include "wire/envelope.h"

#include <cstring>
#include <random>

#include "platform/fork_generation.h"

namespace tarvo {
namespace {

constexpr std::uint32_t kDelta = 0x9E3779B9u;
constexpr std::uint32_t kDecipherStartSum = 0xE3779B90u;  // 16 * kDelta mod 2^32
constexpr int kRounds = 16;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kOverhead = 10;  // pad-count byte, two salt bytes, seven zeros
constexpr std::size_t kZeroTail = 7;

std::uint32_t LoadBig(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void StoreBig(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct KeyWords {
  explicit KeyWords(const EnvelopeKey& key)
      : k0(LoadBig(key.bytes)),
        k1(LoadBig(key.bytes + 4)),
        k2(LoadBig(key.bytes + 8)),
        k3(LoadBig(key.bytes + 12)) {}
  std::uint32_t k0, k1, k2, k3;
};

// The cipher on a block held as two big-endian words; the chaining below keeps its
// state in words too, so that a block never goes through memory between steps.
inline void EncipherPair(const KeyWords& k, std::uint32_t& y, std::uint32_t& z) {
  std::uint32_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    sum += kDelta;
    y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
  }
}

inline void DecipherPair(const KeyWords& k, std::uint32_t& y, std::uint32_t& z) {
  std::uint32_t sum = kDecipherStartSum;
  for (int i = 0; i < kRounds; ++i) {
    z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    sum -= kDelta;
  }
}

void EncipherWords(const KeyWords& k, const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint32_t y = LoadBig(in);
  std::uint32_t z = LoadBig(in + 4);
  EncipherPair(k, y, z);
  StoreBig(y, out);
  StoreBig(z, out + 4);
}

void DecipherWords(const KeyWords& k, const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint32_t y = LoadBig(in);
  std::uint32_t z = LoadBig(in + 4);
  DecipherPair(k, y, z);
  StoreBig(y, out);
  StoreBig(z, out + 4);
}

// Pad and salt bytes. The C run-time's rand() would give every process and thread the
// same sequence, so equal plaintexts would give equal envelopes; each thread instead
// seeds its own small generator from the operating system's random source. A child of
// fork() inherits its parent's generator state, so the generator reseeds when it finds
// itself in a new fork generation: parent and child never draw the same bytes.
class PadSource {
 public:
  PadSource() { Seed(); }
  std::uint8_t Next() {
    // xorshift64*: fast, full period, good enough for bytes nobody checks.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::uint8_t>((state_ * 0x2545F4914F6CDD1Du) >> 56);
  }
  // Call before each envelope's draws.
  void ReseedAfterFork() {
    if (ForkGeneration() != generation_) Seed();
  }

 private:
  void Seed() {
    generation_ = ForkGeneration();
    std::random_device os;
    state_ = (std::uint64_t{os()} << 32) ^ os();
    if (state_ == 0) state_ = 0x9E3779B97F4A7C15u;
  }

  std::uint64_t state_ = 0;
  std::uint32_t generation_ = 0;
};

PadSource& ThreadPadSource() {
  thread_local PadSource source;
  source.ReseedAfterFork();
  return source;
}

}  // namespace

void TeaEncipherBlock(const std::uint8_t in[8], std::uint8_t out[8],
                      const EnvelopeKey& key) {
  EncipherWords(KeyWords(key), in, out);
}

void TeaDecipherBlock(const std::uint8_t in[8], std::uint8_t out[8],
                      const EnvelopeKey& key) {
  DecipherWords(KeyWords(key), in, out);
}

std::size_t EnvelopeCipherLength(std::size_t plain_len) {
  // Compare before adding so that a huge length cannot wrap to a small envelope.
  if (plain_len > kMaxEnvelopeBytes - kOverhead) return 0;
  const std::size_t raw = plain_len + kOverhead;
  return (raw + (kBlock - 1)) / kBlock * kBlock;
}

bool IsEnvelopeLength(std::size_t env_len) {
  return env_len >= 2 * kBlock && env_len % kBlock == 0 && env_len <= kMaxEnvelopeBytes;
}

bool EnvelopeEncipher(const std::uint8_t* plain, std::size_t plain_len,
                      std::uint8_t* out, std::size_t out_capacity,
                      std::size_t* out_len, const EnvelopeKey& key) {
  const std::size_t total = EnvelopeCipherLength(plain_len);
  if (total == 0 || out == nullptr || out_len == nullptr || out_capacity < total ||
      (plain == nullptr && plain_len != 0)) {
    return false;
  }
  const KeyWords k(key);
  const std::size_t pad = total - plain_len - kOverhead;
  const std::size_t text_begin = 3 + pad;
  const std::size_t text_end = text_begin + plain_len;

  // Each block: X(i) = P(i) ^ C(i-1), C(i) = TEA(X(i)) ^ X(i-1), with C(-1) = X(-1) = 0.
  std::uint32_t prev_c0 = 0, prev_c1 = 0, prev_x0 = 0, prev_x1 = 0;
  auto encipher_block = [&](const std::uint8_t* in, std::uint8_t* to) {
    const std::uint32_t x0 = LoadBig(in) ^ prev_c0;
    const std::uint32_t x1 = LoadBig(in + 4) ^ prev_c1;
    std::uint32_t y = x0;
    std::uint32_t z = x1;
    EncipherPair(k, y, z);
    prev_c0 = y ^ prev_x0;
    prev_c1 = z ^ prev_x1;
    StoreBig(prev_c0, to);
    StoreBig(prev_c1, to + 4);
    prev_x0 = x0;
    prev_x1 = x1;
  };
  // A block that is not all plaintext: the pad count, salt, text and zero tail.
  PadSource& random = ThreadPadSource();
  auto mixed_block = [&](std::size_t off) {
    std::uint8_t block[kBlock];
    for (std::size_t j = 0; j < kBlock; ++j) {
      const std::size_t p = off + j;
      if (p == 0) {
        block[j] = static_cast<std::uint8_t>((random.Next() & 0xF8u) | pad);
      } else if (p < text_begin) {
        block[j] = random.Next();
      } else if (p < text_end) {
        block[j] = plain[p - text_begin];
      } else {
        block[j] = 0;
      }
    }
    encipher_block(block, out + off);
  };
  // The plaintext starts inside the first or second block and runs to the last one:
  // mixed blocks, then whole blocks of text straight from the caller's buffer, then
  // the mixed blocks of the end.
  std::size_t off = 0;
  for (; off < total && (off < text_begin || off + kBlock > text_end); off += kBlock) {
    mixed_block(off);
  }
  for (; off + kBlock <= text_end; off += kBlock) {
    encipher_block(plain + (off - text_begin), out + off);
  }
  for (; off < total; off += kBlock) mixed_block(off);
  *out_len = total;
  return true;
}

namespace {

// Steps shared by the length query and the decipher: the shape checks and the pad
// count of the first block. Returns the plaintext length, or -1 when the envelope is
// malformed. Signed, so that a pad larger than the envelope allows fails cleanly.
long long PlainLengthFromFirstBlock(const std::uint8_t* env, std::size_t env_len,
                                    const KeyWords& k, std::uint8_t first_x[8]) {
  if (env == nullptr || !IsEnvelopeLength(env_len)) return -1;
  DecipherWords(k, env, first_x);
  const long long pad = first_x[0] & 7;
  const long long n = static_cast<long long>(env_len) - pad - static_cast<long long>(kOverhead);
  return n < 0 ? -1 : n;
}

}  // namespace

std::size_t EnvelopePlainLength(const std::uint8_t* env, std::size_t env_len,
                                const EnvelopeKey& key) {
  std::uint8_t x[kBlock];
  const long long n = PlainLengthFromFirstBlock(env, env_len, KeyWords(key), x);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

bool EnvelopeDecipher(const std::uint8_t* env, std::size_t env_len,
                      std::uint8_t* out, std::size_t* inout_len,
                      const EnvelopeKey& key) {
  if (inout_len == nullptr) return false;
  const KeyWords k(key);
  std::uint8_t prev_x[kBlock];
  const long long signed_n = PlainLengthFromFirstBlock(env, env_len, k, prev_x);
  if (signed_n < 0) return false;
  const std::size_t n = static_cast<std::size_t>(signed_n);
  if (n > *inout_len || (out == nullptr && n != 0)) return false;
  *inout_len = n;

  const std::size_t text_begin = env_len - n - kZeroTail;
  const std::size_t text_end = text_begin + n;
  // Each block after the first: X(i) = TEA^-1(C(i) ^ X(i-1)), P(i) = X(i) ^ C(i-1).
  std::uint32_t prev_x0 = LoadBig(prev_x);
  std::uint32_t prev_x1 = LoadBig(prev_x + 4);
  std::uint8_t plain[kBlock];
  std::memcpy(plain, prev_x, kBlock);  // P(0) = X(0)
  bool tail_clean = true;
  for (std::size_t off = 0;;) {
    if (off >= text_begin && off + kBlock <= text_end) {
      std::memcpy(out + (off - text_begin), plain, kBlock);
    } else {
      for (std::size_t j = 0; j < kBlock; ++j) {
        const std::size_t p = off + j;
        if (p >= text_end) {
          tail_clean &= plain[j] == 0;
        } else if (p >= text_begin) {
          out[p - text_begin] = plain[j];
        }
      }
    }
    off += kBlock;
    if (off >= env_len) break;
    std::uint32_t y = LoadBig(env + off) ^ prev_x0;
    std::uint32_t z = LoadBig(env + off + 4) ^ prev_x1;
    DecipherPair(k, y, z);
    prev_x0 = y;
    prev_x1 = z;
    StoreBig(y ^ LoadBig(env + off - kBlock), plain);
    StoreBig(z ^ LoadBig(env + off - kBlock + 4), plain + 4);
  }
  return tail_clean;
}

}  // namespace tarvo
