#include "tools/service/hex_key.h"

#include <cstring>
#include <vector>

namespace tarvo::tools {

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
  std::vector<std::uint8_t> parsed(size, 0);
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[begin + i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      *problem = "character " + std::to_string(i + 1) + " is not a hexadecimal digit";
      return false;
    }
    parsed[i / 2] = static_cast<std::uint8_t>(parsed[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  std::memcpy(out, parsed.data(), size);
  return true;
}

}  // namespace tarvo::tools
