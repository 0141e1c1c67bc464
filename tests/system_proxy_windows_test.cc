// End-to-end, in one long-lived process: the system's proxy settings (the current
// user's Internet settings and the machine-wide WinHTTP setting, in the tests' own Wine
// prefix) changed between two calls. Each call goes the way of the setting in force
// when it starts, never the way of one read earlier. The settings are put back at the
// end; ctest runs this test alone, since every other call of the prefix reads them.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/host.h"
#include "tests/loopback.h"
#include "tests/peer.h"

namespace tarvo::testing {
namespace {

constexpr wchar_t kConnections[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A registry value as it was, to be put back.
struct SavedValue {
  HKEY root = nullptr;
  const wchar_t* name = nullptr;
  bool present = false;
  DWORD type = 0;
  std::vector<BYTE> data;
};

SavedValue Save(HKEY root, const wchar_t* name) {
  SavedValue saved;
  saved.root = root;
  saved.name = name;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kConnections, 0, KEY_READ, &key) != ERROR_SUCCESS) return saved;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &saved.type, nullptr, &size) == ERROR_SUCCESS) {
    saved.data.resize(size);
    saved.present = RegQueryValueExW(key, name, nullptr, &saved.type, saved.data.data(), &size) ==
                    ERROR_SUCCESS;
    saved.data.resize(size);
  }
  RegCloseKey(key);
  return saved;
}

bool Write(HKEY root, const wchar_t* name, const std::vector<BYTE>* data, DWORD type = REG_BINARY) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(root, kConnections, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  LONG result = ERROR_SUCCESS;
  if (data == nullptr) {
    result = RegDeleteValueW(key, name);
    if (result == ERROR_FILE_NOT_FOUND) result = ERROR_SUCCESS;
  } else {
    result = RegSetValueExW(key, name, 0, type, data->data(), static_cast<DWORD>(data->size()));
  }
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

void Put32(std::vector<BYTE>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<BYTE>(v >> (8 * i)));
}
void PutText(std::vector<BYTE>* out, const std::string& text) {
  Put32(out, static_cast<std::uint32_t>(text.size()));
  out->insert(out->end(), text.begin(), text.end());
}

// The current user's Internet settings record: flags (DIRECT 1, PROXY 2), the proxy
// and its bypass list.
std::vector<BYTE> InternetSettings(std::uint32_t flags, const std::string& proxy,
                                   const std::string& bypass = "") {
  static std::uint32_t counter = 100;
  std::vector<BYTE> out;
  Put32(&out, 0x46);
  Put32(&out, ++counter);
  Put32(&out, flags);
  PutText(&out, proxy);
  PutText(&out, bypass);
  PutText(&out, "");  // no auto-config script
  for (int i = 0; i < 8; ++i) Put32(&out, 0);
  return out;
}

// The machine-wide WinHTTP setting: a named proxy and its bypass list.
std::vector<BYTE> WinHttpDefault(const std::string& proxy) {
  std::vector<BYTE> out;
  Put32(&out, 0x18);
  Put32(&out, 0);
  Put32(&out, 3);  // a named proxy
  PutText(&out, proxy);
  PutText(&out, "");
  return out;
}

class SystemProxyTest : public HostTest {
 protected:
  void SetUp() override {
    // Wine gives http_proxy for an unset machine-wide setting: none here.
    _putenv("http_proxy=");
    _putenv("HTTP_PROXY=");
    ASSERT_EQ(lib_.set_proxy(nullptr), 0);
  }
  void TearDown() override {
    for (const SavedValue& v : saved_) {
      EXPECT_TRUE(Write(v.root, v.name, v.present ? &v.data : nullptr, v.type));
    }
  }
  std::vector<SavedValue> saved_ = {Save(HKEY_CURRENT_USER, L"DefaultConnectionSettings"),
                                    Save(HKEY_LOCAL_MACHINE, L"WinHttpSettings")};
};

TEST_F(SystemProxyTest, EachCallTakesTheSystemSettingInForceWhenItStarts) {
  Peer server(TestIp(50));
  Peer proxy_a(TestIp(51));
  Peer proxy_b(TestIp(52));
  ASSERT_TRUE(server.ok() && proxy_a.ok() && proxy_b.ok());
  const std::string a = std::string(TestIp(51)) + ":80";
  const std::string b = std::string(TestIp(52)) + ":80";
  const std::vector<BYTE> direct = InternetSettings(1, "");
  struct Row {
    const char* note;
    std::vector<BYTE> user;     // the Internet settings
    std::vector<BYTE> machine;  // the WinHTTP setting; empty: none
    const Peer* via;            // the peer the call's requests reach
  };
  const Row rows[] = {
      {"Internet settings name proxy A", InternetSettings(3, a), {}, &proxy_a},
      {"then proxy B", InternetSettings(3, b), {}, &proxy_b},
      {"then a bypass list naming the server", InternetSettings(3, b, TestIp(50)), {}, &server},
      {"then direct", direct, {}, &server},
      {"then proxy A again", InternetSettings(3, a), {}, &proxy_a},
      {"then direct, with the machine-wide setting naming B", direct, WinHttpDefault(b), &proxy_b},
      {"then the machine-wide setting gone", direct, {}, &server},
  };
  ASSERT_TRUE(Write(HKEY_CURRENT_USER, L"DefaultConnectionSettings", &direct));
  ASSERT_TRUE(Write(HKEY_LOCAL_MACHINE, L"WinHttpSettings", nullptr));
  // Only what a row changes is written: a change of either alone is seen.
  std::vector<BYTE> user = direct;
  std::vector<BYTE> machine;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    if (row.user != user) {
      user = row.user;
      ASSERT_TRUE(Write(HKEY_CURRENT_USER, L"DefaultConnectionSettings", &user));
    }
    if (row.machine != machine) {
      machine = row.machine;
      ASSERT_TRUE(
          Write(HKEY_LOCAL_MACHINE, L"WinHttpSettings", machine.empty() ? nullptr : &machine));
    }
    // The library looks for a change at most twice a second: a call a second later
    // must see it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Peer* const peers[3] = {&server, &proxy_a, &proxy_b};
    std::size_t seen[3];
    for (int i = 0; i < 3; ++i) seen[i] = peers[i]->Requests().size();
    std::string text;
    ASSERT_EQ(Addr(TestIp(50), 2, 5, &text), 0);
    for (int i = 0; i < 3; ++i) {
      const std::size_t now = peers[i]->Requests().size();
      EXPECT_EQ(now > seen[i], peers[i] == row.via) << "peer " << i << " saw " << now - seen[i];
    }
  }
}

}  // namespace
}  // namespace tarvo::testing
