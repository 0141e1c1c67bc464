// UTF-8 to UTF-16 and back, for the Windows calls that take or give wide texts (file
// names, the environment, WinHTTP, SSPI): the library's texts are UTF-8 throughout, so
// that a text means the same whatever the ANSI code page. Windows only: included by
// *_windows.cc files alone (windows_text_windows.cc). Thread-safe.
#ifndef TARVO_PLATFORM_WINDOWS_TEXT_H_
#define TARVO_PLATFORM_WINDOWS_TEXT_H_

#include <string>

namespace tarvo::platform {

// What Wide does with bytes that are not UTF-8.
enum class BadUtf8 {
  kReplace,  // each becomes U+FFFD
  kRefuse,   // the whole text comes back empty
};

// The UTF-16 form of `utf8`. Empty for an empty text, and when the conversion fails.
std::wstring Wide(const std::string& utf8, BadUtf8 bad = BadUtf8::kReplace);

// The UTF-8 form of the zero-terminated `text` (null: empty); an unpaired surrogate
// becomes U+FFFD. Empty when the conversion fails.
std::string Utf8(const wchar_t* text);

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_WINDOWS_TEXT_H_
