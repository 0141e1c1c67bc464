/*
 * Holds EncodeMessage and DecodeMessage to literal wire bytes. Request() fills the messages of the
 * encoding table, whose output is compared as hex text so that a mismatch prints readably.
 * Decoding works from a second table of byte strings, each with a verdict and the values the
 * response must then show. The remaining tests cover which fields a request may lack and which
 * lengths are refused.
 */
#include "wire/message_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wire/header.pb.h"
#include "wire/promotion.pb.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The loop variable is unsigned because a plain char may be signed: 0xAC would then be negative
// and c >> 4 would index before the digits. As it is, 0xAC gives 10 and 12, printed as "ac".
std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Hex(const Bytes& b) { return Hex(std::string(b.begin(), b.end())); }

// A request as the download-address calls fill it: category 4, the kind, and the
// number or the text when the kind sends one.
PromotionRequest Request(std::uint32_t kind, const std::uint32_t* number,
                         const std::string* text) {
  PromotionRequest r;
  r.set_category(4);
  r.set_kind(kind);
  // Presence is what counts: a null pointer leaves the field unset and so out of the encoding,
  // while a pointer to 0 sets it and the field is sent with value 0.
  if (number != nullptr) r.set_number(*number);
  if (text != nullptr) r.set_text(*text);
  return r;
}

TEST(MessageCodecTest, EncodesPromotionRequestsByteForByte) {
  const std::uint32_t n0 = 0, n300 = 300, nmax = 4294967295u;
  // The lengths are spelled out because the constructor taking only a pointer would stop at the
  // first zero byte; `empty` thus holds one byte, not none.
  const std::string x("x\0", 2), empty("\0", 1), ab("ab\0", 3);
  struct Row {
    const char* what;
    PromotionRequest request;
    Bytes expected;
  };
  // A key byte is the field number times 8 plus the wire type, so 0x18 is field 3 as a varint and
  // 0x22 is field 4 with a length. Varints go low seven bits first: 300 is 2 * 128 + 44, giving
  // 0xAC (44 with the continuation bit) and then 0x02.
  const Row rows[] = {
      {"kind 1", Request(1, nullptr, nullptr), {0x08, 0x04, 0x10, 0x01}},
      {"kind 2, number 300", Request(2, &n300, nullptr),
       {0x08, 0x04, 0x10, 0x02, 0x18, 0xAC, 0x02}},
      {"kind 2, number 0 is still sent", Request(2, &n0, nullptr),
       {0x08, 0x04, 0x10, 0x02, 0x18, 0x00}},
      {"kind 6, number 2^32-1 takes five bytes", Request(6, &nmax, nullptr),
       {0x08, 0x04, 0x10, 0x06, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"kind 7 sends neither number nor text", Request(7, nullptr, nullptr),
       {0x08, 0x04, 0x10, 0x07}},
      {"kind 8, text x and its zero byte", Request(8, nullptr, &x),
       {0x08, 0x04, 0x10, 0x08, 0x22, 0x02, 0x78, 0x00}},
      {"kind 8, empty text is one zero byte", Request(8, nullptr, &empty),
       {0x08, 0x04, 0x10, 0x08, 0x22, 0x01, 0x00}},
      {"kind 9, text ab and its zero byte", Request(9, nullptr, &ab),
       {0x08, 0x04, 0x10, 0x09, 0x22, 0x03, 0x61, 0x62, 0x00}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string out = "stale";
    ASSERT_TRUE(EncodeMessage(r.request, &out));
    EXPECT_EQ(Hex(out), Hex(r.expected));
  }
}

TEST(MessageCodecTest, DecodesPromotionResponses) {
  struct Row {
    const char* what;
    Bytes input;
    bool ok;
    std::uint32_t result;
    std::string addr;
  };
  // A failing row expects 0 and "", the values of a cleared response. The keys 0x31, 0x3D and 0x42
  // are fields 6, 7 and 8 as fixed64, fixed32 and length; 0x0C has wire type 4, an end-group with
  // no group open.
  const Row rows[] = {
      {"fields in order", {0x08, 0x04, 0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd'}, true, 7, "d"},
      {"fields in the order 4, 3, 2, 1",
       {0x22, 0x01, 'd', 0x18, 0x07, 0x10, 0x02, 0x08, 0x04}, true, 7, "d"},
      {"extra field 5 is skipped",
       {0x08, 0x04, 0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd', 0x28, 0x09}, true, 7, "d"},
      {"unknown fixed64, fixed32 and length fields are skipped",
       {0x31, 1, 2, 3, 4, 5, 6, 7, 8, 0x3D, 1, 2, 3, 4, 0x42, 0x02, 'z', 'z', 0x08, 0x04,
        0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd'},
       true, 7, "d"},
      {"result 2^32-1 as five bytes, empty address",
       {0x08, 0x04, 0x10, 0x02, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x22, 0x00}, true,
       4294967295u, ""},
      {"address with a zero byte", {0x08, 0x04, 0x10, 0x02, 0x18, 0x00, 0x22, 0x02, 'd', 0},
       true, 0, std::string("d\0", 2)},
      {"empty input", {}, false, 0, ""},
      {"no result", {0x08, 0x04, 0x10, 0x02, 0x22, 0x01, 'd'}, false, 0, ""},
      {"no download_addr", {0x08, 0x04, 0x10, 0x02, 0x18, 0x07}, false, 0, ""},
      {"no category", {0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd'}, false, 0, ""},
      {"no kind", {0x08, 0x04, 0x18, 0x07, 0x22, 0x01, 'd'}, false, 0, ""},
      {"string runs past the end", {0x08, 0x04, 0x10, 0x02, 0x18, 0x07, 0x22, 0x05, 'd'},
       false, 0, ""},
      {"varint cut short", {0x08, 0x04, 0x10, 0x02, 0x22, 0x01, 'd', 0x18, 0x87}, false, 0,
       ""},
      {"stray end-group tag before the last byte",
       {0x08, 0x04, 0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd', 0x0C, 0x08, 0x04}, false, 0, ""},
      {"zero tag before the last byte",
       {0x08, 0x04, 0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd', 0x00, 0x08, 0x04}, false, 0, ""},
      {"wire type 7", {0x08, 0x04, 0x10, 0x02, 0x18, 0x07, 0x22, 0x01, 'd', 0x2F}, false, 0,
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    PromotionResponse response;
    response.set_download_addr("left over from an earlier reply");
    EXPECT_EQ(DecodeMessage(r.input.data(), r.input.size(), &response), r.ok);
    EXPECT_EQ(response.result(), r.result);
    EXPECT_EQ(response.download_addr(), r.addr);
    // The getter returns "" for an unset field as well as an empty one, so only
    // has_download_addr() shows that the failed decode removed the old text.
    if (!r.ok) {
      EXPECT_FALSE(response.has_download_addr());
    }
  }
}

TEST(MessageCodecTest, RequestNeedsOnlyCategoryAndKind) {
  const Bytes two = {0x08, 0x04, 0x10, 0x07};
  const Bytes no_kind = {0x08, 0x04, 0x18, 0x07};
  PromotionRequest request;
  EXPECT_TRUE(DecodeMessage(two.data(), two.size(), &request));
  EXPECT_EQ(request.kind(), 7u);
  EXPECT_FALSE(request.has_number());
  // The request still holds kind 7 from the decode above; if decoding merged into the message
  // instead of clearing it first, that kind would satisfy the presence check and this would
  // succeed.
  EXPECT_FALSE(DecodeMessage(no_kind.data(), no_kind.size(), &request));
}

TEST(MessageCodecTest, RejectsLengthsItCannotHandle) {
  const std::uint8_t one = 0x08;
  PromotionRequest request;
  EXPECT_FALSE(DecodeMessage(nullptr, 4, &request));
  // Beyond what the runtime's int sizes allow: refused before any byte is read.
  EXPECT_FALSE(DecodeMessage(&one, kMaxMessageBytes + 1, &request));
  EXPECT_FALSE(DecodeMessage(nullptr, 0, &request));  // empty: required fields missing
}

}  // namespace
}  // namespace tarvo
