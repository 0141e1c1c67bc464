// Hexadecimal text for bodies on the command line and in the tool's output.
#ifndef TARVO_TOOLS_RPC_HEX_H_
#define TARVO_TOOLS_RPC_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

// Two lowercase digits per byte, nothing between them; empty for no bytes.
std::string ToHex(const std::uint8_t* data, std::size_t len);

// Reads pairs of hexadecimal digits (either case) into bytes. Blanks, line ends
// and
// ':' may stand between pairs, so that pasted dumps work; an odd digit count or
// any other character fails. True with the bytes in *out; false with *out empty
// and a message in *error naming the offending position.
bool ParseHex(const std::string& text, std::string* out, std::string* error);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_HEX_H_
