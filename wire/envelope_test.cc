/*
 * Tests the envelope cipher against fixed vectors, through round trips, and with input it has to
 * refuse. The helpers Encipher and PadCount do the common work: one makes an envelope in a buffer
 * of exactly the computed length, the other reads the pad count straight from the first block. Pad
 * and salt are random, so apart from the known answers the tests check lengths, pad counts and
 * recovered text rather than exact cipher bytes.
 */
#include "wire/envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

// Test keys of their own; the library's compiled-in key is never used here.
constexpr EnvelopeKey kKey{{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                            0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}};
// Shares only its last byte with kKey.
constexpr EnvelopeKey kOtherKey{{0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78,
                                 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f}};

std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time, so "9b38" gives 9b and 38; an odd digit at the end would be
  // dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The buffer has no spare byte, so each call also checks that a capacity equal to the envelope
// length is accepted.
std::vector<std::uint8_t> Encipher(const std::vector<std::uint8_t>& plain,
                                   const EnvelopeKey& key = kKey) {
  std::vector<std::uint8_t> env(EnvelopeCipherLength(plain.size()));
  std::size_t len = 0;
  EXPECT_TRUE(EnvelopeEncipher(plain.data(), plain.size(), env.data(), env.size(), &len, key));
  EXPECT_EQ(len, env.size());
  return env;
}

int PadCount(const std::vector<std::uint8_t>& env, const EnvelopeKey& key = kKey) {
  std::uint8_t first[8];
  // The plain block function is enough here, because the first block is chained with zeros:
  // deciphering it alone already gives the plaintext byte whose low three bits hold the pad count.
  TeaDecipherBlock(env.data(), first, key);
  return first[0] & 7;
}

// Pins the word order and byte order of the block function and of the chaining mode
// against vectors computed independently of this code.
TEST(EnvelopeTest, MatchesKnownAnswers) {
  const auto in = Bytes("0123456789abcdef");
  std::uint8_t out[8];
  TeaEncipherBlock(in.data(), out, kKey);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), Bytes("9b38757c61d7741b"));
  TeaDecipherBlock(out, out, kKey);  // in place
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), in);

  // "abc" with pad 3, pad bytes 11 22 33 and salt 44 55, as a peer would send it.
  const auto env = Bytes("4e5eadbebd20987d2c632cac3b1f6637");
  std::uint8_t plain[16];
  std::size_t len = sizeof plain;
  ASSERT_TRUE(EnvelopeDecipher(env.data(), env.size(), plain, &len, kKey));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), len), "abc");
}

TEST(EnvelopeTest, LengthsAndPadCounts) {
  struct Row {
    std::size_t plain;
    std::size_t envelope;
    int pad;
  };
  // The rows sit on both sides of each step: 6 + 10 fills 16 bytes exactly with pad 0, while 7 +
  // 10 = 17 rounds up to 24 and needs pad 7.
  const Row rows[] = {{0, 16, 6},  {1, 16, 5},  {6, 16, 0},  {7, 24, 7},
                      {14, 24, 0}, {15, 32, 7}, {22, 32, 0}, {1000, 1016, 6}};
  for (const Row& r : rows) {
    SCOPED_TRACE("plaintext of " + std::to_string(r.plain) + " bytes");
    EXPECT_EQ(EnvelopeCipherLength(r.plain), r.envelope);
    const auto env = Encipher(std::vector<std::uint8_t>(r.plain, 0x5a));
    ASSERT_EQ(env.size(), r.envelope);
    EXPECT_EQ(PadCount(env), r.pad);
    EXPECT_EQ(EnvelopePlainLength(env.data(), env.size(), kKey), r.plain);
  }
}

TEST(EnvelopeTest, RoundTripsEveryLengthUpTo300) {
  for (std::size_t n = 0; n <= 300; ++n) {
    std::vector<std::uint8_t> plain(n);
    // The value depends on position and length, so text shifted by a block or left over from
    // another length would not compare equal.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + n);
    const auto env = Encipher(plain);
    // The extra byte keeps the buffer non-empty when n is 0 and makes the capacity larger than the
    // text, so len must be lowered to n.
    std::vector<std::uint8_t> out(n + 1, 0xee);
    std::size_t len = out.size();
    ASSERT_TRUE(EnvelopeDecipher(env.data(), env.size(), out.data(), &len, kKey)) << n;
    ASSERT_EQ(len, n);
    out.resize(n);
    ASSERT_EQ(out, plain) << n;
  }
}

TEST(EnvelopeTest, EmptyPlaintextDeciphersToLengthZero) {
  const auto env = Encipher({});
  // A capacity of 0 is enough for an empty text, and nothing is written to the output byte.
  std::size_t len = 0;
  std::uint8_t unused;
  EXPECT_TRUE(EnvelopeDecipher(env.data(), env.size(), &unused, &len, kKey));
  EXPECT_EQ(len, 0u);
}

TEST(EnvelopeTest, SamePlaintextGivesDifferentEnvelopes) {
  // With 20 bytes the pad is 2, so an envelope carries 5 random bits in byte 0 plus four random
  // bytes, 37 bits in all, and a chance repeat among 16 is negligible.
  const std::vector<std::uint8_t> plain(20, 0x41);
  std::set<std::vector<std::uint8_t>> seen;
  for (int i = 0; i < 16; ++i) seen.insert(Encipher(plain));
  EXPECT_EQ(seen.size(), 16u);

  // Threads draw from generators of their own, seeded apart: no two threads (which a
  // shared unseeded generator would make identical) give the same envelope.
  std::vector<std::vector<std::uint8_t>> per_thread(8);
  std::vector<std::thread> threads;
  for (auto& slot : per_thread) {
    threads.emplace_back([&slot, &plain] { slot = Encipher(plain); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::vector<std::uint8_t>>(per_thread.begin(), per_thread.end()).size(),
            per_thread.size());
}

// Finds a 16-byte envelope whose first block deciphers to the given pad count.
std::vector<std::uint8_t> EnvelopeWithPad(int pad) {
  std::vector<std::uint8_t> env(16, 0);
  // Searches by trial because enciphering cannot supply each case: a real 16-byte envelope has a
  // pad of at most 6. About one seed in eight gives the wanted count, so the loop ends quickly.
  for (unsigned seed = 0;; ++seed) {
    std::memcpy(env.data(), &seed, sizeof seed);
    if (PadCount(env) == pad) return env;
  }
}

TEST(EnvelopeTest, RejectsMalformedEnvelopes) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> env;
  };
  // The first three rows fail on length alone. The last has a valid length, but 16 - 7 - 10 = -1
  // leaves no room for a plaintext.
  const Row rows[] = {
      {"8 bytes", std::vector<std::uint8_t>(8, 1)},
      {"20 bytes", std::vector<std::uint8_t>(20, 1)},
      {"0 bytes", {}},
      {"16 bytes with pad 7", EnvelopeWithPad(7)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A length of 0 is also what a valid empty envelope reports, so only the decipher call below
    // shows that these are refused.
    EXPECT_EQ(EnvelopePlainLength(r.env.data(), r.env.size(), kKey), 0u);
    std::uint8_t out[64];
    std::size_t len = sizeof out;
    EXPECT_FALSE(EnvelopeDecipher(r.env.data(), r.env.size(), out, &len, kKey));
  }
}

TEST(EnvelopeTest, FlippedBitInLastBlockFailsTheZeroCheck) {
  // 13 bytes take pad 1 and a 24-byte envelope, whose last block holds one text byte and the seven
  // zeros. A flipped cipher bit scrambles that whole block, so the zeros do not survive.
  const std::vector<std::uint8_t> plain(13, 0x33);
  const auto good = Encipher(plain);
  for (std::size_t bit = 0; bit < 64; ++bit) {
    auto env = good;
    env[env.size() - 8 + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::uint8_t out[64];
    std::size_t len = sizeof out;
    EXPECT_FALSE(EnvelopeDecipher(env.data(), env.size(), out, &len, kKey)) << "bit " << bit;
  }
}

TEST(EnvelopeTest, ShortCapacityFailsBeforeWritingAnything) {
  const std::vector<std::uint8_t> plain(40, 0x77);
  const auto env = Encipher(plain);
  // One byte short of the 40 needed, and filled with 0xee so that even a partial write would show.
  std::vector<std::uint8_t> out(plain.size() - 1, 0xee);
  std::size_t len = out.size();
  EXPECT_FALSE(EnvelopeDecipher(env.data(), env.size(), out.data(), &len, kKey));
  EXPECT_EQ(out, std::vector<std::uint8_t>(plain.size() - 1, 0xee));
}

TEST(EnvelopeTest, WrongKeyFails) {
  const std::vector<std::uint8_t> plain = {'h', 'e', 'l', 'l', 'o'};
  const auto env = Encipher(plain, kKey);
  std::uint8_t out[64];
  std::size_t len = sizeof out;
  // The wrong key yields an arbitrary pad count and tail, so the refusal comes from either the
  // length check or the zero check.
  EXPECT_FALSE(EnvelopeDecipher(env.data(), env.size(), out, &len, kOtherKey));
}

TEST(EnvelopeTest, EncipherRefusesWhatCannotBeSent) {
  // A plaintext too large for a 32-bit envelope length is refused rather than
  // enciphered into a buffer sized from a wrapped length.
  EXPECT_EQ(EnvelopeCipherLength(kMaxEnvelopeBytes), 0u);
  // One byte beyond the limit; the next line is the largest plaintext that fits, filling the
  // envelope exactly with pad 0.
  EXPECT_EQ(EnvelopeCipherLength(kMaxEnvelopeBytes - 9), 0u);
  EXPECT_EQ(EnvelopeCipherLength(kMaxEnvelopeBytes - 10), kMaxEnvelopeBytes);
  // Adding 10 to this value would wrap to 9, which rounds up to a plausible 16, so the limit has
  // to be compared before the addition.
  EXPECT_EQ(EnvelopeCipherLength(static_cast<std::size_t>(-1)), 0u);

  std::uint8_t plain[8] = {};
  std::uint8_t out[24];
  std::size_t len = 99;
  // 8 bytes need an envelope of 24, so 23 is short by one.
  EXPECT_FALSE(EnvelopeEncipher(plain, sizeof plain, out, 23, &len, kKey));
  EXPECT_FALSE(EnvelopeEncipher(nullptr, 1, out, sizeof out, &len, kKey));
  EXPECT_FALSE(EnvelopeEncipher(plain, sizeof plain, nullptr, sizeof out, &len, kKey));
  // The starting value survives all three refusals, so a failed call leaves the reported length
  // alone.
  EXPECT_EQ(len, 99u);
}

}  // namespace
}  // namespace tarvo
