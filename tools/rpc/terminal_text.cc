#include "tools/rpc/terminal_text.h"

namespace tarvo::tools {
namespace {

// The length of the well-formed UTF-8 sequence at `p` (at most `left` bytes)
// and its code point, or 0 when none starts there.
std::size_t Utf8Sequence(const std::uint8_t* p, std::size_t left, std::uint32_t* code_point) {
  const std::uint8_t b = p[0];
  std::size_t n;
  std::uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07u;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not well formed.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  *code_point = cp;
  return n;
}

}  // namespace

bool HasControlBytes(const std::uint8_t* data, std::size_t len) {
  std::size_t i = 0;
  while (i < len) {
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = Utf8Sequence(data + i, len - i, &cp);
    if (n == 0) {
      if (b <= 0x9F) return true;
      ++i;
      continue;
    }
    if (cp >= 0x80 && cp <= 0x9F) return true;
    i += n;
  }
  return false;
}

std::string EscapeBytes(const std::uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint8_t c = data[i];
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace tarvo::tools
