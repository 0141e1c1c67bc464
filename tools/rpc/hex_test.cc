/*
 * Checks ParseHex on fixed rows and on ToHex's own output for all 256 byte values, and WideToUtf8
 * against literal UTF-8 bytes.
 */
#include "tools/rpc/hex.h"

#include <gtest/gtest.h>

#include "tools/rpc/utf8.h"

namespace tarvo::tools {
namespace {

TEST(HexTest, ParsesPairsAndRejectsWhatIsNotABytePair) {
  struct Row {
    const char* text;
    bool ok;
    std::string bytes;
  } rows[] = {
      {"", true, ""},
      {"00ff7A", true, std::string("\x00\xff\x7a", 3)},
      {"de ad:be\nef", true, "\xde\xad\xbe\xef"},
      {"  01  ", true, "\x01"},
      {"abc", false, ""},  // odd digit count
      {"a b", false, ""},  // a separator inside a pair
      {"0g", false, ""},
      {"0x01", false, ""},  // no prefix
  };
  for (const Row& r : rows) {
    // Starts non-empty so that a failing row, which expects "", shows that ParseHex clears the
    // output even when it refuses the text.
    std::string out = "left over";
    std::string error;
    EXPECT_EQ(ParseHex(r.text, &out, &error), r.ok) << '"' << r.text << '"';
    EXPECT_EQ(out, r.bytes) << '"' << r.text << '"';
    if (!r.ok) {
      EXPECT_FALSE(error.empty()) << r.text;
    }
  }
}

TEST(HexTest, RoundTripsEveryByteValue) {
  std::string all;
  // Values from 128 up are negative where char is signed; ToHex reads them as uint8_t, so its
  // shift still gives a digit index from 0 to 15.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string hex =
      ToHex(reinterpret_cast<const std::uint8_t*>(all.data()), all.size());
  EXPECT_EQ(hex.substr(0, 6), "000102");
  // The last four of the 512 digits are bytes 254 and 255.
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  std::string back;
  std::string error;
  ASSERT_TRUE(ParseHex(hex, &back, &error)) << error;
  EXPECT_EQ(back, all);
}

TEST(Utf8Test, EncodesPathsWithNonAsciiNames) {
  EXPECT_EQ(WideToUtf8(L"C:\\ProgramData"), "C:\\ProgramData");
  EXPECT_EQ(WideToUtf8(L"J\u00f6rg\u20ac"), "J\xc3\xb6rg\xe2\x82\xac");
  // A character beyond the basic plane, which is a surrogate pair where wchar_t
  // is 16 bits.
  EXPECT_EQ(WideToUtf8(L"\U0001F600"), "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace tarvo::tools
