#include "tools/service/hex_key.h"

namespace tarvo::tools {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHexKeyText(const std::string& text, std::uint8_t* out, std::size_t size,
                     std::string* problem) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  const std::size_t digits = 2 * size;
  if (end - begin != digits) {
    *problem = "expected " + std::to_string(digits) + " hexadecimal digits, found " +
               std::to_string(end - begin) + " characters";
    return false;
  }
  // Every digit is checked before `out` is written, so that a bad text leaves it as it
  // was and no partial copy of a key is made anywhere.
  for (std::size_t i = 0; i < digits; ++i) {
    if (HexDigit(text[begin + i]) < 0) {
      *problem = "character " + std::to_string(i + 1) + " is not a hexadecimal digit";
      return false;
    }
  }
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<std::uint8_t>(HexDigit(text[begin + 2 * i]) << 4 |
                                       HexDigit(text[begin + 2 * i + 1]));
  }
  return true;
}

}  // namespace tarvo::tools
