// Texts that came from a service, checked before they reach a terminal or a
// script: a control byte in them could move the cursor, rewrite the screen, end
// a line early or cut a text short.
#ifndef TARVO_TOOLS_RPC_TERMINAL_TEXT_H_
#define TARVO_TOOLS_RPC_TERMINAL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

// True when the bytes hold a control character: a C0 control (0x00 to 0x1F,
// CR, LF and NUL among them), DEL (0x7F), or a C1 control (U+0080 to U+009F,
// as UTF-8 or as a lone byte 0x80 to 0x9F outside a well-formed UTF-8
// sequence, which 8-bit terminals read as a control).
bool HasControlBytes(const std::uint8_t* data, std::size_t len);

// The bytes with every byte outside 0x20..0x7E, and '\', written as \xNN: safe
// to print anywhere, and unambiguous.
std::string EscapeBytes(const std::uint8_t* data, std::size_t len);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_TERMINAL_TEXT_H_
