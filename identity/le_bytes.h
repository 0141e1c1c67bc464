// Little-endian loads and stores at explicit offsets, for the byte layouts that the
// identity code reads and writes (adapter records, device requests and replies, the
// store record). Internal to identity/.
#ifndef TARVO_IDENTITY_LE_BYTES_H_
#define TARVO_IDENTITY_LE_BYTES_H_

#include <cstdint>

namespace tarvo::identity_internal {

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

inline void StoreLe32(std::uint32_t value, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

inline void StoreLe16(std::uint16_t value, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace tarvo::identity_internal

#endif  // TARVO_IDENTITY_LE_BYTES_H_
