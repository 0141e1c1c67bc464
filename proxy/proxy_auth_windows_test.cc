// Proxy authentication through SSPI: the tokens of an NTLM handshake, checked against
// the message layout, with a server challenge the test builds itself.
//
// Message layout used here (all numbers little-endian):
//   0  "NTLMSSP\0"            8  message type (4 bytes)
//   type 2: 12 target name (length 2, maximum 2, offset 4), 20 flags, 24 server
//           challenge (8), 32 reserved (8), 40 target info (length, maximum,
//           offset), 48 version (8), then the payload.
//   type 3: 12 LM response, 20 NT response, 28 domain, 36 user, 44 workstation
//           (each length 2, maximum 2, offset 4).
//   target info: pairs of id (2), length (2), value; id 2 is the NetBIOS domain
//   name, id 1 the NetBIOS computer name, id 0 ends the list.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "proxy/base64.h"
#include "proxy/proxy_auth.h"

namespace tarvo {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateNtlm = 0x00000200;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kTargetTypeDomain = 0x00010000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr std::uint32_t kVersion = 0x02000000;

// Wine's NTLM runs winbind's ntlm_auth; a machine without it has no NTLM to test. On
// Windows the package is always there, so a missing one is a failure, not a skip.
bool WineWithoutNtlmAuth() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return false;
  using DosFileNameFunction = WCHAR*(CDECL*)(const char*);
  const auto dos_file_name = reinterpret_cast<DosFileNameFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (dos_file_name == nullptr) return true;
  WCHAR* const path = dos_file_name("/usr/bin/ntlm_auth");
  if (path == nullptr) return true;
  const bool present = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
  HeapFree(GetProcessHeap(), 0, path);
  return !present;
}

constexpr char kNoNtlmAuth[] = "Wine's NTLM needs winbind's ntlm_auth, which is not installed";

void Put16(Bytes* b, std::size_t at, std::uint16_t v) {
  (*b)[at] = static_cast<std::uint8_t>(v);
  (*b)[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes* b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

Bytes Utf16(const std::wstring& text) {
  Bytes out;
  for (const wchar_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

// The NTLM message type, or 0 when `token` is not an NTLM message.
std::uint32_t NtlmType(const Bytes& token) {
  static const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
  if (token.size() < 12 || std::memcmp(token.data(), kSignature, 8) != 0) return 0;
  return Get32(token, 8);
}

// The NTLM message inside a token (SPNEGO carries one after its own header).
Bytes EmbeddedNtlm(const Bytes& token) {
  static const std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
  const auto at = std::search(token.begin(), token.end(), kSignature, kSignature + 8);
  return Bytes(at, token.end());
}

Bytes Decoded(const std::string& token) {
  Bytes bytes;
  EXPECT_TRUE(Base64Decode(token, &bytes)) << token;
  return bytes;
}

// A challenge as a proxy for the domain TESTDOM sends it.
Bytes Challenge() {
  const Bytes target_name = Utf16(L"TESTDOM");
  Bytes target_info;
  auto add_pair = [&target_info](std::uint16_t id, const Bytes& value) {
    const std::size_t at = target_info.size();
    target_info.resize(at + 4);
    Put16(&target_info, at, id);
    Put16(&target_info, at + 2, static_cast<std::uint16_t>(value.size()));
    target_info.insert(target_info.end(), value.begin(), value.end());
  };
  add_pair(2, target_name);
  add_pair(1, Utf16(L"PROXY"));
  add_pair(0, Bytes());

  Bytes m(56);
  std::memcpy(m.data(), "NTLMSSP", 8);
  Put32(&m, 8, 2);
  Put16(&m, 12, static_cast<std::uint16_t>(target_name.size()));
  Put16(&m, 14, static_cast<std::uint16_t>(target_name.size()));
  Put32(&m, 16, 56);
  Put32(&m, 20,
        kNegotiateUnicode | kRequestTarget | kNegotiateNtlm | kAlwaysSign | kTargetTypeDomain |
            kExtendedSessionSecurity | kTargetInfo | kVersion);
  const std::uint8_t server_challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(&m[24], server_challenge, 8);
  Put16(&m, 40, static_cast<std::uint16_t>(target_info.size()));
  Put16(&m, 42, static_cast<std::uint16_t>(target_info.size()));
  Put32(&m, 44, static_cast<std::uint32_t>(56 + target_name.size()));
  const std::uint8_t version[8] = {6, 1, 0xB1, 0x1D, 0, 0, 0, 15};
  std::memcpy(&m[48], version, 8);
  m.insert(m.end(), target_name.begin(), target_name.end());
  m.insert(m.end(), target_info.begin(), target_info.end());
  return m;
}

std::string Encoded(const Bytes& bytes) { return Base64Encode(bytes.data(), bytes.size()); }

ProxyEndpoint Proxy(const std::string& user) {
  ProxyEndpoint proxy;
  proxy.host = "proxy.test";
  proxy.port = 3128;
  proxy.user = user;
  proxy.password = "pass word";
  return proxy;
}

// A field of a type-3 message, checked to lie inside it.
Bytes Field(const Bytes& message, std::size_t at) {
  const std::size_t length = Get16(message, at);
  const std::size_t offset = Get32(message, at + 4);
  if (offset > message.size() || length > message.size() - offset) {
    ADD_FAILURE() << "field at " << at << " runs past the message";
    return Bytes();
  }
  return Bytes(message.begin() + static_cast<std::ptrdiff_t>(offset),
               message.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabet) {
  const struct {
    const char* bytes;
    const char* text;
  } kCases[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"\xfb\xff", "+/8="}};
  for (const auto& c : kCases) {
    const Bytes bytes(c.bytes, c.bytes + std::strlen(c.bytes));
    EXPECT_EQ(Encoded(bytes), c.text);
    Bytes decoded;
    EXPECT_TRUE(Base64Decode(c.text, &decoded)) << c.text;
    EXPECT_EQ(decoded, bytes) << c.text;
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v!A==", "Zh==", "Zm9=", "Zg==Zg=="}) {
    Bytes decoded{7};
    EXPECT_FALSE(Base64Decode(bad, &decoded)) << bad;
    EXPECT_EQ(decoded, Bytes{7}) << bad;
  }
}

TEST(ProxyAuthTest, AnswersNtlmAndNegotiateOnly) {
  if (WineWithoutNtlmAuth()) GTEST_SKIP() << kNoNtlmAuth;
  for (const char* scheme : {"NTLM", "ntlm", "Negotiate", "NEGOTIATE"}) {
    EXPECT_TRUE(CanAuthenticate(scheme)) << scheme;
  }
  for (const char* scheme : {"Basic", "Kerberos", "NTLMX", ""}) {
    EXPECT_FALSE(CanAuthenticate(scheme)) << scheme;
    std::string error;
    EXPECT_EQ(StartProxyAuth(scheme, Proxy("alice"), &error), nullptr) << scheme;
    EXPECT_FALSE(error.empty()) << scheme;
  }
}

// The whole handshake with explicit credentials, for each way of naming the user: the
// type-3 message carries the user (and the domain) the setting gave, in UTF-16.
TEST(ProxyAuthTest, NtlmHandshakeCarriesTheGivenUser) {
  if (WineWithoutNtlmAuth()) GTEST_SKIP() << kNoNtlmAuth;
  const struct {
    const char* scheme;
    const char* user;
    const wchar_t* user_sent;
    const wchar_t* domain_sent;  // null: not checked
  } kCases[] = {
      {"NTLM", "TESTDOM\\alice", L"alice", L"TESTDOM"},
      {"NTLM", "bob", L"bob", nullptr},
      {"NTLM", "OTHER\\j\xc3\xbcrgen", L"j\u00fcrgen", L"OTHER"},
      {"Negotiate", "TESTDOM\\carol", L"carol", L"TESTDOM"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.user);
    std::string error;
    const auto auth = StartProxyAuth(c.scheme, Proxy(c.user), &error);
    ASSERT_NE(auth, nullptr) << error;
    std::string first;
    ASSERT_TRUE(auth->NextToken("", &first, &error)) << error;
    const Bytes negotiate = Decoded(first);
    if (NtlmType(negotiate) != 1u && std::string(c.scheme) == "Negotiate") {
      // Windows wraps Negotiate's NTLM messages in SPNEGO (Wine sends them bare); the
      // bare challenge below would not fit such a handshake.
      EXPECT_EQ(NtlmType(EmbeddedNtlm(negotiate)), 1u);
      continue;
    }
    EXPECT_EQ(NtlmType(negotiate), 1u);

    std::string second;
    ASSERT_TRUE(auth->NextToken(Encoded(Challenge()), &second, &error)) << error;
    const Bytes authenticate = Decoded(second);
    ASSERT_EQ(NtlmType(authenticate), 3u);
    ASSERT_GE(authenticate.size(), 64u);
    EXPECT_EQ(Field(authenticate, 36), Utf16(c.user_sent));
    if (c.domain_sent != nullptr) {
      EXPECT_EQ(Field(authenticate, 28), Utf16(c.domain_sent));
    }
    // NTLMv2: the NT response is longer than the 24 bytes of the old scheme.
    EXPECT_GT(Get16(authenticate, 20), 24u);

    std::string third;
    EXPECT_FALSE(auth->NextToken(Encoded(Challenge()), &third, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProxyAuthTest, MalformedChallengeIsRefusedWithAReason) {
  if (WineWithoutNtlmAuth()) GTEST_SKIP() << kNoNtlmAuth;
  Bytes bad_signature = Challenge();
  bad_signature[0] = 'X';
  Bytes name_past_end = Challenge();
  Put32(&name_past_end, 16, static_cast<std::uint32_t>(name_past_end.size()));
  Bytes truncated = Challenge();
  truncated.resize(20);
  const struct {
    const char* what;
    std::string challenge;
  } kCases[] = {
      {"not base64", "TlRMTVNTUAACAAAA!"},
      {"empty", ""},
      {"bad signature", Encoded(bad_signature)},
      {"target name past the end", Encoded(name_past_end)},
      {"truncated", Encoded(truncated)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto auth = StartProxyAuth("NTLM", Proxy("TESTDOM\\alice"), &error);
    ASSERT_NE(auth, nullptr) << error;
    std::string token;
    ASSERT_TRUE(auth->NextToken("", &token, &error)) << error;
    error.clear();
    EXPECT_FALSE(auth->NextToken(c.challenge, &token, &error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace tarvo
