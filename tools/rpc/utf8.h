// Wide texts (UTF-16 where wchar_t is 16 bits, as on Windows; UTF-32 elsewhere)
// as UTF-8, for printing paths that the identity code keeps as wide texts.
#ifndef TARVO_TOOLS_RPC_UTF8_H_
#define TARVO_TOOLS_RPC_UTF8_H_

#include <string>

namespace tarvo::tools {

// Unpaired surrogates and values beyond U+10FFFF become U+FFFD.
std::string WideToUtf8(const std::wstring& text);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_UTF8_H_
