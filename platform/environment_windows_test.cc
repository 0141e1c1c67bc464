#include "platform/environment.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

// The environment as the library reads it on Windows: set, set to the empty text and
// not set are three answers, and a text outside the ANSI code page arrives as the
// UTF-8 that Linux would hold.
namespace tarvo::platform {
namespace {

TEST(EnvironmentValueTest, TellsUnsetFromEmptyAndGivesUtf8OfTheWideText) {
  const wchar_t kWideName[] = L"TARVO_ENVIRONMENT_VALUE_TEST";
  const char kName[] = "TARVO_ENVIRONMENT_VALUE_TEST";
  const std::wstring long_value = L"http://proxy.test:3128/" + std::wstring(300, L'x');
  const std::string long_utf8 = "http://proxy.test:3128/" + std::string(300, 'x');
  const struct {
    const wchar_t* value;  // null: not set
    bool found;
    const char* utf8;
  } kCases[] = {
      {L"proxy.test:3128", true, "proxy.test:3128"},
      {L"", true, ""},
      {long_value.c_str(), true, long_utf8.c_str()},
      // U+00FC (in every Western code page, with another byte) and U+8A66 (in none).
      {L"http://j\u00FCrgen:\u8A66@proxy.test", true,
       "http://j\xC3\xBCrgen:\xE8\xA9\xA6@proxy.test"},
      // An unpaired surrogate has no UTF-8 form.
      {L"a\xD800z", true, "a\xEF\xBF\xBDz"},
      {nullptr, false, "before"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.utf8);
    ASSERT_TRUE(SetEnvironmentVariableW(kWideName, c.value));
    std::string value = "before";
    EXPECT_EQ(EnvironmentValue(kName, &value), c.found);
    EXPECT_EQ(value, c.utf8);
  }
}

}  // namespace
}  // namespace tarvo::platform
