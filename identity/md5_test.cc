/*
 * Checks ComputeMd5 against known digests and its refusal of unusable input. Md5Hex hashes a
 * string and passes the 16 raw bytes to Hex, so digests compare as lowercase text. The failure
 * test calls ComputeMd5 directly, because Md5Hex expects success.
 */
#include "identity/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarvo {
namespace {

std::string Hex(const std::uint8_t* d) {
  std::string s;
  // Two hex digits and the terminating zero.
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    s += buf;
  }
  return s;
}

std::string Md5Hex(const std::string& in) {
  std::uint8_t d[16];
  EXPECT_TRUE(ComputeMd5(in.data(), static_cast<std::int64_t>(in.size()), d));
  return Hex(d);
}

TEST(Md5Test, MatchesRfc1321Suite) {
  struct Row {
    // A std::string carries its length, so the row with an embedded zero byte hashes all 3 bytes.
    std::string in;
    const char* digest;
  };
  // Padding adds at least 9 bytes: 55 + 9 = 64 fills one block, while 56 spills into a second.
  const Row rows[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Lengths at the padding boundaries (55, 56, 64 bytes).
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const Row& r : rows) EXPECT_EQ(Md5Hex(r.in), r.digest) << r.in.size() << " bytes";
}

TEST(Md5Test, HashesALongInput) {
  // 1,000,000 bytes make exactly 15,625 blocks of 64, plus one of padding.
  EXPECT_EQ(Md5Hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5Test, FailsWithoutTouchingTheOutput) {
  const char data[] = "x";
  std::uint8_t d[16];
  // A known fill makes a stray write by a failing call visible.
  for (auto& b : d) b = 0xab;
  EXPECT_FALSE(ComputeMd5(nullptr, 1, d));
  EXPECT_FALSE(ComputeMd5(data, 0, d));
  EXPECT_FALSE(ComputeMd5(data, -1, d));
  EXPECT_FALSE(ComputeMd5(data, 1, nullptr));
  for (auto b : d) EXPECT_EQ(b, 0xab);
}

}  // namespace
}  // namespace tarvo
