// The envelope cipher that protects every packet body: TEA with 16 rounds over
// big-endian 32-bit words, in a chaining mode that adds a random pad, two salt bytes
// and seven zero bytes, so that an envelope is a multiple of 8 bytes and the receiver
// can tell a whole, intact envelope from a damaged one.
//
// Envelope layout before chaining, for a plaintext of n bytes:
//   byte 0            pad count in bits 2..0, bits 7..3 random
//   1 .. pad          random
//   1+pad, 2+pad      random salt
//   3+pad .. +n       the plaintext
//   last 7 bytes      zero
// pad = (8 - (n + 10) % 8) % 8. Chaining: X(i) = P(i) ^ C(i-1),
// C(i) = E(X(i)) ^ X(i-1), with C(-1) = X(-1) = 0.
//
// The functions keep no state and allocate nothing; they may run on any number of
// threads at once. The random bytes come from a per-thread generator seeded from the
// operating system, and seeded again in a child of fork(); the receiver never checks
// them.
#ifndef TARVO_WIRE_ENVELOPE_H_
#define TARVO_WIRE_ENVELOPE_H_

#include <cstddef>
#include <cstdint>

namespace tarvo {

// 16-byte key, byte 0 first; read as four big-endian words k0..k3.
struct EnvelopeKey {
  std::uint8_t bytes[16];
};

// The largest envelope the format can describe: lengths are 32-bit on the wire.
inline constexpr std::size_t kMaxEnvelopeBytes = 0xFFFFFFF8u;

// One 16-round TEA block. `in` and `out` may be the same 8 bytes.
void TeaEncipherBlock(const std::uint8_t in[8], std::uint8_t out[8],
                      const EnvelopeKey& key);
void TeaDecipherBlock(const std::uint8_t in[8], std::uint8_t out[8],
                      const EnvelopeKey& key);

// Envelope length for a plaintext of `plain_len` bytes: the smallest multiple of 8
// that is at least plain_len + 10. Returns 0 (never a valid length) when the envelope
// would exceed kMaxEnvelopeBytes.
std::size_t EnvelopeCipherLength(std::size_t plain_len);

// Whether `env_len` is the length of some envelope: a multiple of 8, at least 16, at
// most kMaxEnvelopeBytes. Independent of the key: bytes of such a length that do not
// decipher were enciphered with another key, or damaged.
bool IsEnvelopeLength(std::size_t env_len);

// Enciphers `plain_len` bytes at `plain` into `out`, which holds `out_capacity`
// bytes. On success writes EnvelopeCipherLength(plain_len) bytes, stores that count
// in *out_len and returns true. Returns false, writing nothing, when the plaintext is
// too large for an envelope, when `out_capacity` is short, or when a pointer is null
// (`plain` may be null when plain_len is 0).
bool EnvelopeEncipher(const std::uint8_t* plain, std::size_t plain_len,
                      std::uint8_t* out, std::size_t out_capacity,
                      std::size_t* out_len, const EnvelopeKey& key);

// Length of the plaintext inside an envelope of `env_len` bytes, read from its first
// block. Returns 0 when env_len is not a multiple of 8, is below 16, or when the pad
// count leaves no room (a negative length). A valid empty envelope also gives 0.
std::size_t EnvelopePlainLength(const std::uint8_t* env, std::size_t env_len,
                                const EnvelopeKey& key);

// Deciphers an envelope. On entry *inout_len holds the capacity of `out`. Returns
// true with the plaintext in `out` and its length in *inout_len. Returns false when
// the length is not a multiple of 8 or is below 16, when the pad count leaves a
// negative length, when the plaintext does not fit the capacity (checked before any
// byte is written), or when the seven trailing bytes are not zero (wrong key, damage,
// truncation). On failure `out` and *inout_len are not to be used. Never reads past
// env_len bytes.
bool EnvelopeDecipher(const std::uint8_t* env, std::size_t env_len,
                      std::uint8_t* out, std::size_t* inout_len,
                      const EnvelopeKey& key);

}  // namespace tarvo

#endif  // TARVO_WIRE_ENVELOPE_H_
