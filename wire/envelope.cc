#include "wire/envelope.h"

#include <cstring>
#include <random>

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

void EncipherWords(const KeyWords& k, const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint32_t y = LoadBig(in);
  std::uint32_t z = LoadBig(in + 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    sum += kDelta;
    y += ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    z += ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
  }
  StoreBig(y, out);
  StoreBig(z, out + 4);
}

void DecipherWords(const KeyWords& k, const std::uint8_t in[8], std::uint8_t out[8]) {
  std::uint32_t y = LoadBig(in);
  std::uint32_t z = LoadBig(in + 4);
  std::uint32_t sum = kDecipherStartSum;
  for (int i = 0; i < kRounds; ++i) {
    z -= ((y << 4) + k.k2) ^ (y + sum) ^ ((y >> 5) + k.k3);
    y -= ((z << 4) + k.k0) ^ (z + sum) ^ ((z >> 5) + k.k1);
    sum -= kDelta;
  }
  StoreBig(y, out);
  StoreBig(z, out + 4);
}

// Pad and salt bytes. The C run-time's rand() would give every process and thread the
// same sequence, so equal plaintexts would give equal envelopes; each thread instead
// seeds its own small generator once from the operating system's random source.
class PadSource {
 public:
  PadSource() {
    std::random_device os;
    state_ = (std::uint64_t{os()} << 32) ^ os();
    if (state_ == 0) state_ = 0x9E3779B97F4A7C15u;
  }
  std::uint8_t Next() {
    // xorshift64*: fast, full period, good enough for bytes nobody checks.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return static_cast<std::uint8_t>((state_ * 0x2545F4914F6CDD1Du) >> 56);
  }

 private:
  std::uint64_t state_;
};

std::uint8_t RandomByte() {
  thread_local PadSource source;
  return source.Next();
}

void Xor8(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = static_cast<std::uint8_t>(a[i] ^ b[i]);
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

  std::uint8_t prev_c[kBlock] = {};
  std::uint8_t prev_x[kBlock] = {};
  std::uint8_t block[kBlock];
  for (std::size_t off = 0; off < total; off += kBlock) {
    if (off >= text_begin && off + kBlock <= text_end) {
      std::memcpy(block, plain + (off - text_begin), kBlock);
    } else {
      for (std::size_t j = 0; j < kBlock; ++j) {
        const std::size_t p = off + j;
        if (p == 0) {
          block[j] = static_cast<std::uint8_t>((RandomByte() & 0xF8u) | pad);
        } else if (p < text_begin) {
          block[j] = RandomByte();
        } else if (p < text_end) {
          block[j] = plain[p - text_begin];
        } else {
          block[j] = 0;
        }
      }
    }
    std::uint8_t x[kBlock];
    Xor8(block, prev_c, x);
    std::uint8_t e[kBlock];
    EncipherWords(k, x, e);
    Xor8(e, prev_x, out + off);
    std::memcpy(prev_c, out + off, kBlock);
    std::memcpy(prev_x, x, kBlock);
  }
  *out_len = total;
  return true;
}

namespace {

// Steps shared by the length query and the decipher: the shape checks and the pad
// count of the first block. Returns the plaintext length, or -1 when the envelope is
// malformed. Signed, so that a pad larger than the envelope allows fails cleanly.
long long PlainLengthFromFirstBlock(const std::uint8_t* env, std::size_t env_len,
                                    const KeyWords& k, std::uint8_t first_x[8]) {
  if (env == nullptr || env_len < 2 * kBlock || env_len % kBlock != 0 ||
      env_len > kMaxEnvelopeBytes) {
    return -1;
  }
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
    std::uint8_t mixed[kBlock];
    Xor8(env + off, prev_x, mixed);
    std::uint8_t x[kBlock];
    DecipherWords(k, mixed, x);
    Xor8(x, env + off - kBlock, plain);
    std::memcpy(prev_x, x, kBlock);
  }
  return tail_clean;
}

}  // namespace tarvo
