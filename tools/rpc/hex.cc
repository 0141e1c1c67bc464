#include "tools/rpc/hex.h"

namespace tarvo::tools {
namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':';
}

}  // namespace

std::string ToHex(const std::uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

bool ParseHex(const std::string& text, std::string* out, std::string* error) {
  out->clear();
  std::string bytes;
  int high = -1;  // first digit of a pair, while the second is awaited
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int value = DigitValue(c);
    if (value < 0) {
      // A separator may not split a pair: "a b" is two half bytes, not 0xab.
      if (IsSeparator(c) && high < 0) continue;
      *error = "not a hexadecimal byte at position " + std::to_string(i + 1);
      return false;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>((high << 4) | value));
      high = -1;
    }
  }
  if (high >= 0) {
    *error = "odd number of hexadecimal digits";
    return false;
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace tarvo::tools
