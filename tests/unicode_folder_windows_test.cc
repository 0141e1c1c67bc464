// tarvo-rpc.exe run from a folder whose name lies outside the ANSI code page (Cyrillic
// and CJK, as on a Western Windows), with an argument that does too: it finds and
// loads the DLL beside it and the text reaches the service as UTF-8.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "tests/loopback.h"
#include "tests/peer.h"
#include "tests/windows_path.h"

namespace tarvo::testing {
namespace {

std::wstring Widen(const char* ascii) { return std::wstring(ascii, ascii + strlen(ascii)); }

// A folder of the test's own under the temporary folder, removed with what it holds.
class UnicodeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    parent_ =
        std::wstring(temp, length) + L"tarvo-unicode-" + std::to_wstring(GetCurrentProcessId());
    folder_ = parent_ + L"\\\u041F\u0440\u043E\u0432\u0435\u0440\u043A\u0430-\u8A66\u9A13";
    ASSERT_TRUE(CreateDirectoryW(parent_.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const wchar_t* name : {L"\\tarvo-rpc.exe", L"\\tarvorpc.dll"}) {
      DeleteFileW((folder_ + name).c_str());
    }
    RemoveDirectoryW(folder_.c_str());
    RemoveDirectoryW(parent_.c_str());
  }
  std::wstring parent_;
  std::wstring folder_;
};

TEST_F(UnicodeFolderTest, TheToolLoadsItsDllAndSendsItsArgumentAsUtf8) {
  const std::wstring exe = folder_ + L"\\tarvo-rpc.exe";
  ASSERT_TRUE(CopyFileW(WindowsPath(TARVO_RPC_PATH).c_str(), exe.c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(WindowsPath(TARVORPC_LIBRARY_PATH).c_str(),
                        (folder_ + L"\\tarvorpc.dll").c_str(), FALSE));
  Peer peer(TestIp(1));
  ASSERT_TRUE(peer.ok());

  // Kind 8 sends a text: "Проверка-試験" again.
  std::wstring command = L"\"" + exe + L"\" --server " + Widen(peer.ip().c_str()) +
                         L" addr 8 \u041F\u0440\u043E\u0432\u0435\u0440\u043A\u0430-\u8A66\u9A13";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                             folder_.c_str(), &startup, &process))
      << "error " << GetLastError();
  ASSERT_EQ(WaitForSingleObject(process.hProcess, 120000), WAIT_OBJECT_0);
  DWORD exit_code = 99;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // 3 would be "the library could not be loaded" (LoadLibrary's 126 for a path taken
  // through the ANSI code page).
  EXPECT_EQ(exit_code, 0u);

  const auto seen = peer.Requests();
  ASSERT_EQ(seen.size(), 2u);  // the hello and the request
  const std::string utf8 =
      "\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB2\xD0\xB5\xD1\x80\xD0\xBA\xD0\xB0-\xE8\xA9\xA6\xE9\xA8\x93";
  EXPECT_NE(seen[1].body.find(utf8), std::string::npos);
}

}  // namespace
}  // namespace tarvo::testing
