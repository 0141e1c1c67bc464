// The text form of the service's key files: hexadecimal digits, blanks around them.
#ifndef TARVO_TOOLS_SERVICE_HEX_KEY_H_
#define TARVO_TOOLS_SERVICE_HEX_KEY_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

// Reads the text of a key file: 2 * `size` hexadecimal digits (byte 0 first, either
// case), optionally surrounded by blanks and line ends, into `out`. False with what is
// wrong in *problem ("expected 32 hexadecimal digits, found 5 characters", "character
// 7 is not a hexadecimal digit"), which never holds a digit of the key.
bool ParseHexKeyText(const std::string& text, std::uint8_t* out, std::size_t size,
                     std::string* problem);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_HEX_KEY_H_
