/*
 * GoogleTest cases for the signed byte string, the two header fields and the verify key. Sample
 * builds a fixed set of facts and Signed turns facts into bytes. The fixture near the end makes a
 * key pair for each test, signs such bytes with libsodium directly and lets ReplyVerifyKey judge
 * the result.
 */
#include "wire/reply_signature.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <string>

#include "wire/message_codec.h"
#include "wire/reply_verify.h"

namespace tarvo {
namespace {

std::string Signed(const ReplySignedFacts& facts) {
  std::string out;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(ReplySignedBytes(facts, &out));
  return out;
}

ReplySignedFacts Sample(const std::string& server = "dl.example",
                        const std::string& body = "addr") {
  // The facts hold only a pointer to the body, so its bytes must outlive this call. Static storage
  // keeps them, and the next call replaces them.
  static std::string kept;
  kept = body;
  ReplySignedFacts f;
  for (std::size_t i = 0; i < f.nonce.size(); ++i) f.nonce[i] = static_cast<std::uint8_t>(i);
  f.command = 8;
  f.sequence = 1001;
  f.status = 0;
  f.body_type = 2;
  f.server = server;
  f.body = reinterpret_cast<const std::uint8_t*>(kept.data());
  f.body_len = kept.size();
  return f;
}

// The byte string is what a service and a library agree on without sharing code;
// a change to it breaks every deployed pair, so it is pinned byte for byte.
TEST(ReplySignedBytes, LaysOutLengthPrefixedItemsInOrder) {
  const std::string label = kReplySignatureContext;
  std::string want;
  // Encodes an item without the helpers under test, so a mistake in their length or byte order
  // shows up as a difference.
  const auto item = [&](const std::string& bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    want += std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
    want += bytes;
  };
  item(label);
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<char>(i));
  item(nonce);
  // The explicit length 4 is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once. The next one is 1001 as 0x03E9, high byte first.
  item(std::string("\0\0\0\x08", 4));
  item(std::string("\0\0\x03\xe9", 4));
  item(std::string("\0\0\0\0", 4));
  item(std::string("\0\0\0\x02", 4));
  item("dl.example");
  item("addr");
  EXPECT_EQ(Signed(Sample()), want);
  EXPECT_EQ(label.size(), 27u);
}

TEST(ReplySignedBytes, DiffersWhereverTheFactsDiffer) {
  const std::string base = Signed(Sample());
  struct Row {
    const char* note;
    ReplySignedFacts facts;
  };
  Row rows[] = {
      {"nonce", Sample()},
      {"command", Sample()},
      {"sequence", Sample()},
      {"status", Sample()},
      {"body type", Sample()},
      {"server", Sample("dl.example2")},
      {"body", Sample("addR")},
      {"a byte moved from server to body", Sample("dl.exampl", "eaddr")},
      {"empty body", Sample("dl.example", "")},
  };
  rows[0].facts.nonce[15] ^= 1;
  rows[1].facts.command = 9;
  rows[2].facts.sequence = 1002;
  rows[3].facts.status = 100;
  rows[4].facts.body_type = 3;
  for (const Row& row : rows) {
    EXPECT_NE(Signed(row.facts), base) << row.note;
  }
}

TEST(ReplySignedBytes, TakesServerNamesWithoutRegardToCase) {
  EXPECT_EQ(Signed(Sample("DL.Example")), Signed(Sample("dl.example")));
}

TEST(ReplySignatureField, ReadsOnlyA64ByteField) {
  struct Row {
    const char* note;
    bool set;
    std::size_t bytes;
    SignatureField want;
  };
  const Row rows[] = {
      {"absent", false, 0, SignatureField::kAbsent},
      {"empty", true, 0, SignatureField::kMalformed},
      {"one short", true, 63, SignatureField::kMalformed},
      {"exact", true, 64, SignatureField::kPresent},
      {"one over", true, 65, SignatureField::kMalformed},
  };
  for (const Row& row : rows) {
    CommonHeader h;
    if (row.set) h.set_reply_signature(std::string(row.bytes, '\x5a'));
    // Starts as zeros, so the check of out[0] below also shows whether a refused field was
    // written: 0x5a appears only after a copy.
    ReplySignature out{};
    EXPECT_EQ(ReadReplySignature(h, &out), row.want) << row.note;
    EXPECT_EQ(out[0], row.want == SignatureField::kPresent ? 0x5a : 0) << row.note;
  }
}

TEST(ReplySignatureField, ReadsOnlyA16ByteNonce) {
  for (const std::size_t n : {0u, 15u, 17u}) {
    CommonHeader h;
    h.set_reply_nonce(std::string(n, '\x01'));
    ReplyNonce out{};
    EXPECT_FALSE(ReadRequestNonce(h, &out)) << n;
  }
  // A new header whose nonce was never set covers the absent case, which the loop above does not
  // reach.
  CommonHeader h;
  ReplyNonce out{};
  EXPECT_FALSE(ReadRequestNonce(h, &out));
  h.set_reply_nonce(std::string(16, '\x01'));
  EXPECT_TRUE(ReadRequestNonce(h, &out));
  // The last element shows that the copy ran to the end of the array.
  EXPECT_EQ(out[15], 1);
}

// The fields travel after field 12, and a header without them encodes as before.
TEST(ReplySignatureField, LeavesAHeaderWithoutThemAsItWas) {
  CommonHeader h;
  h.set_command(1);
  std::string plain;
  ASSERT_TRUE(EncodeMessage(h, &plain));
  // Field 1 as a varint has the key 1 << 3 | 0 = 0x08, followed by the value 1.
  EXPECT_EQ(plain, std::string("\x08\x01", 2));
  h.set_reply_nonce(std::string(16, '\0'));
  std::string with_nonce;
  // The key is 1001 << 3 | 2 = 8010. Its low seven bits, 0x4A, with the continuation bit set give
  // 0xCA, and the remaining 8010 >> 7 = 62 gives 0x3E.
  ASSERT_TRUE(EncodeMessage(h, &with_nonce));
  // Field 1001, wire type 2: key 0xCA 0x3E, then the length 16.
  EXPECT_EQ(with_nonce.substr(0, 5), std::string("\x08\x01\xca\x3e\x10", 5));
}

class ReplyVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the key pair is made, since libsodium has to be initialised before its other
    // functions are used. A failure here keeps the test body from running.
    ASSERT_TRUE(StartSodium());
    crypto_sign_keypair(public_key_, secret_key_);
    ASSERT_TRUE(key_.Set(public_key_));
  }
  ReplySignature Sign(const std::string& bytes) {
    ReplySignature s{};
    // The null argument drops the signature length, which is 64 bytes for Ed25519.
    crypto_sign_detached(s.data(), nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key_);
    return s;
  }
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  ReplyVerifyKey key_;
};

TEST_F(ReplyVerifyTest, AcceptsOnlyTheSignatureOfTheseBytes) {
  const std::string bytes = Signed(Sample());
  ReplySignature s = Sign(bytes);
  EXPECT_TRUE(key_.Verify(bytes, s));
  EXPECT_FALSE(key_.Verify(Signed(Sample("dl.example", "adds")), s));
  // Flips one bit in the last byte, so the same bytes and key now meet a damaged signature.
  s[63] ^= 0x01;
  EXPECT_FALSE(key_.Verify(bytes, s));
  ReplyVerifyKey other;
  unsigned char other_public[crypto_sign_PUBLICKEYBYTES];
  unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_public, other_secret);
  ASSERT_TRUE(other.Set(other_public));
  // Signs afresh because s was changed above; the refusal then comes from the other key alone.
  EXPECT_FALSE(other.Verify(bytes, Sign(bytes)));
}

// A key of small order would let anyone forge signatures that verify.
TEST_F(ReplyVerifyTest, RefusesKeysThatAreNoUsablePoint) {
  // Only the first byte is 1, which encodes y = 1, the neutral element of the curve. Its order is
  // 1, so it is a point of the curve and still refused.
  std::uint8_t identity[32] = {1};
  std::uint8_t zero[32] = {};
  std::uint8_t not_on_curve[32];
  // With every bit set, y reads as 2^255 - 1, above the field prime 2^255 - 19, so this is no
  // canonical encoding of a point.
  for (auto& b : not_on_curve) b = 0xFF;
  const std::uint8_t* const keys[] = {identity, zero, not_on_curve};
  for (const std::uint8_t* bytes : keys) {
    ReplyVerifyKey key;
    EXPECT_FALSE(key.Set(bytes));
    EXPECT_FALSE(key.usable());
    // Verify returns false on the unusable flag, before libsodium sees the signature.
    EXPECT_FALSE(key.Verify("x", ReplySignature{}));
  }
}

}  // namespace
}  // namespace tarvo
