// Base64 with the standard alphabet and padding, for the tokens of the proxy
// authentication schemes. Pure functions; thread-safe.
#ifndef TARVO_PROXY_BASE64_H_
#define TARVO_PROXY_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

inline std::string Base64Encode(const std::uint8_t* data, std::size_t data_len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data_len + 2) / 3 * 4);
  for (std::size_t i = 0; i < data_len; i += 3) {
    const std::size_t left = data_len - i;
    const std::uint32_t group = std::uint32_t{data[i]} << 16 |
                                (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0u) |
                                (left > 2 ? std::uint32_t{data[i + 2]} : 0u);
    out += kAlphabet[group >> 18 & 63u];
    out += kAlphabet[group >> 12 & 63u];
    out += left > 1 ? kAlphabet[group >> 6 & 63u] : '=';
    out += left > 2 ? kAlphabet[group & 63u] : '=';
  }
  return out;
}

// False, with *out unchanged, for a length that is not a multiple of four, a
// character outside the alphabet, padding anywhere but at the end, or bits left over
// in the last group (a text with a second spelling).
inline bool Base64Decode(const std::string& text, std::vector<std::uint8_t>* out) {
  if (text.size() % 4 != 0) return false;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    std::size_t padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::uint32_t value;
      if (c >= 'A' && c <= 'Z') {
        value = static_cast<std::uint32_t>(c - 'A');
      } else if (c >= 'a' && c <= 'z') {
        value = static_cast<std::uint32_t>(c - 'a') + 26u;
      } else if (c >= '0' && c <= '9') {
        value = static_cast<std::uint32_t>(c - '0') + 52u;
      } else if (c == '+') {
        value = 62;
      } else if (c == '/') {
        value = 63;
      } else if (c == '=' && i + 4 == text.size() && j >= 2) {
        value = 0;
        ++padding;
      } else {
        return false;
      }
      // Nothing but padding after the first '='.
      if (padding > 0 && c != '=') return false;
      group = group << 6 | value;
    }
    if ((padding == 1 && (group & 0xFFu) != 0) || (padding == 2 && (group & 0xFFFFu) != 0)) {
      return false;
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
  }
  *out = std::move(bytes);
  return true;
}

}  // namespace tarvo

#endif  // TARVO_PROXY_BASE64_H_
