// The version resource of the built images, read back the way Explorer's Details tab
// and installers read it (GetFileVersionInfoW, VerQueryValueW): the project's version
// in the fixed part and as text, the product's name, the licence and each image's own
// file name.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/windows_path.h"

namespace tarvo::testing {
namespace {

// Copies ASCII as it is and turns each other UTF-16 unit into '?', so an unexpected character
// shows up as a mismatch; null gives an empty string.
std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; text != nullptr && *text != L'\0'; ++text) {
    out += *text < 0x80 ? static_cast<char>(*text) : '?';
  }
  return out;
}

// The text value `name` of the U.S. English, Unicode string table; empty when missing.
std::string Text(const std::vector<unsigned char>& info, const wchar_t* name) {
  // The table's name joins the language 0409 and the code page 04B0 (1200, UTF-16) in hexadecimal.
  const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
  void* value = nullptr;
  UINT length = 0;
  // The value points into `info`, not to a copy, so it is narrowed into a string of its own before
  // returning.
  if (!VerQueryValueW(info.data(), key.c_str(), &value, &length) || length == 0) return "";
  return Narrow(static_cast<const wchar_t*>(value));
}

TEST(VersionResourceTest, EachImageNamesItselfTheProductAndItsVersion) {
  struct Row {
    std::string path;
    const char* file_name;
  };
  std::vector<Row> rows = {{TARVORPC_LIBRARY_PATH, "tarvorpc.dll"}};
#ifdef TARVO_RPC_PATH
  rows.push_back({TARVO_RPC_PATH, "tarvo-rpc.exe"});
#endif
  const std::string version = TARVO_PROJECT_VERSION;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const std::wstring path = WindowsPath(row.path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // A fatal failure ends the whole test, so the images after this one are not checked.
    ASSERT_GT(size, 0u) << "no version resource (error " << GetLastError() << ")";
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

    void* fixed_value = nullptr;
    UINT fixed_length = 0;
    // The root block "\\" holds the binary VS_FIXEDFILEINFO, again inside `info`.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", &fixed_value, &fixed_length));
    ASSERT_GE(fixed_length, sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(fixed_value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts: 0x00010002 and 0x00030000 read as "1.2.3".
    const std::string fixed_version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                      std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                      std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fixed_version, version);
    // The text compared above has three parts, so the fourth must be zero.
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    const std::string name(row.file_name);
    // The length test keeps `size() - 4` from wrapping; "tarvorpc.dll" is compared from offset 8.
    const bool is_dll = name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0;
    // The cast makes both choices unsigned, like dwFileType.
    EXPECT_EQ(fixed->dwFileType, is_dll ? static_cast<DWORD>(VFT_DLL) : VFT_APP);

    EXPECT_EQ(Text(info, L"FileVersion"), version);
    EXPECT_EQ(Text(info, L"ProductVersion"), version);
    EXPECT_EQ(Text(info, L"ProductName"), "tarvorpc");
    EXPECT_EQ(Text(info, L"OriginalFilename"), row.file_name);
    // Text gives "" for a missing value too, so this catches absent and empty alike.
    EXPECT_NE(Text(info, L"FileDescription"), "");
    EXPECT_NE(Text(info, L"LegalCopyright").find("Apache License 2.0"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarvo::testing
