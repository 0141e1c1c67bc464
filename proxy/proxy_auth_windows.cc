// Connection-bound proxy authentication on Windows through SSPI. secur32.dll is
// loaded at run time by its full path in the system folder, once per process and
// never unloaded, so that the DLL's imports stay the system DLLs.
//
// One authenticator holds one credentials handle and one security context; both go
// back to SSPI when it is destroyed. It belongs to one call's thread.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define SECURITY_WIN32
#include <windows.h>
// Only for the types and constants: the library is loaded at run time, never linked.
#include <security.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_library.h"
#include "platform/windows_text.h"
#include "proxy/base64.h"
#include "proxy/proxy_auth.h"

namespace tarvo {
namespace {

// SSPI's function table, from the library loaded once per process; null when the
// library or a call this file needs is missing.
const SecurityFunctionTableW* LoadSspi() {
  // A Negotiate handshake has the security packages ask netapi32 for the domain.
  const HMODULE module =
      static_cast<HMODULE>(platform::LoadSystemLibrary(L"secur32.dll", {L"netapi32.dll"}));
  if (module == nullptr) return nullptr;
  const auto init = platform::AsFunction<INIT_SECURITY_INTERFACE_W>(
      GetProcAddress(module, "InitSecurityInterfaceW"));
  if (init == nullptr) return nullptr;
  const SecurityFunctionTableW* table = init();
  if (table == nullptr || table->AcquireCredentialsHandleW == nullptr ||
      table->InitializeSecurityContextW == nullptr || table->FreeCredentialsHandle == nullptr ||
      table->DeleteSecurityContext == nullptr || table->FreeContextBuffer == nullptr ||
      table->QuerySecurityPackageInfoW == nullptr) {
    return nullptr;
  }
  return table;
}

const SecurityFunctionTableW* Sspi() {
  static const SecurityFunctionTableW* const table = LoadSspi();
  return table;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// SSPI's name for the package of `scheme`; null for a scheme it does not answer.
const wchar_t* PackageOf(const std::string& scheme) {
  if (EqualsIgnoringCase(scheme, "ntlm")) return L"NTLM";
  if (EqualsIgnoringCase(scheme, "negotiate")) return L"Negotiate";
  return nullptr;
}

// A wide copy of a password, wiped when it goes out of scope.
class WidePassword {
 public:
  explicit WidePassword(const std::string& utf8) : text_(platform::Wide(utf8)) {}
  ~WidePassword() {
    if (!text_.empty()) SecureZeroMemory(&text_[0], text_.size() * sizeof(wchar_t));
  }
  WidePassword(const WidePassword&) = delete;
  WidePassword& operator=(const WidePassword&) = delete;
  std::wstring& text() { return text_; }

 private:
  std::wstring text_;
};

unsigned short* IdentityText(std::wstring* text) {
  return text->empty() ? nullptr : reinterpret_cast<unsigned short*>(&(*text)[0]);
}

std::string StatusText(SECURITY_STATUS status) {
  const char* what;
  switch (status) {
    case SEC_E_INVALID_TOKEN:
      // Also what a package answers when it cannot make the response at all (default
      // credentials with no domain to take them from), so not blamed on the proxy alone.
      what =
          "it refused the proxy's challenge: malformed, or not one it can answer with "
          "these credentials";
      break;
    case SEC_E_LOGON_DENIED:
      what = "the credentials were refused";
      break;
    case SEC_E_NO_CREDENTIALS:
      what = "no credentials are available";
      break;
    case SEC_E_UNKNOWN_CREDENTIALS:
      what = "the credentials are not known";
      break;
    case SEC_E_SECPKG_NOT_FOUND:
      what = "the system has no such package";
      break;
    case SEC_E_TARGET_UNKNOWN:
      what = "the target is not known";
      break;
    case SEC_E_INSUFFICIENT_MEMORY:
      what = "out of memory";
      break;
    default:
      what = "SSPI refused";
      break;
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
  return std::string(what) + " (" + code + ")";
}

class SspiAuthenticator final : public ProxyAuthenticator {
 public:
  SspiAuthenticator(const SecurityFunctionTableW* sspi, const CredHandle& credentials,
                    std::wstring target, unsigned long max_token_bytes)
      : sspi_(sspi),
        credentials_(credentials),
        target_(std::move(target)),
        max_token_bytes_(max_token_bytes) {}

  ~SspiAuthenticator() override {
    if (has_context_) sspi_->DeleteSecurityContext(&context_);
    sspi_->FreeCredentialsHandle(&credentials_);
  }

  SspiAuthenticator(const SspiAuthenticator&) = delete;
  SspiAuthenticator& operator=(const SspiAuthenticator&) = delete;

  bool NextToken(const std::string& challenge, std::string* token, std::string* error) override {
    try {
      return Step(challenge, token, error);
    } catch (...) {
      *error = "out of memory";
      return false;
    }
  }

 private:
  bool Step(const std::string& challenge, std::string* token, std::string* error) {
    if (complete_) {
      *error = "the handshake is already complete";
      return false;
    }
    if (has_context_ && challenge.empty()) {
      *error = "the proxy sent no challenge";
      return false;
    }
    std::vector<std::uint8_t> input;
    if (!Base64Decode(challenge, &input)) {
      *error = "the proxy's challenge is not base64";
      return false;
    }
    SecBuffer in_buffer{static_cast<unsigned long>(input.size()), SECBUFFER_TOKEN, input.data()};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 1, &in_buffer};
    std::vector<std::uint8_t> output(max_token_bytes_);
    SecBuffer out_buffer{static_cast<unsigned long>(output.size()), SECBUFFER_TOKEN, output.data()};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
    unsigned long attributes = 0;
    TimeStamp expiry{};
    SECURITY_STATUS status = sspi_->InitializeSecurityContextW(
        &credentials_, has_context_ ? &context_ : nullptr,
        reinterpret_cast<SEC_WCHAR*>(&target_[0]), ISC_REQ_CONNECTION, 0, SECURITY_NATIVE_DREP,
        input.empty() ? nullptr : &in_desc, 0, &context_, &out_desc, &attributes, &expiry);
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED && status != SEC_I_COMPLETE_NEEDED &&
        status != SEC_I_COMPLETE_AND_CONTINUE) {
      // A failed step leaves the context as it was: the handshake cannot go on.
      complete_ = true;
      *error = StatusText(status);
      return false;
    }
    has_context_ = true;
    if ((status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) &&
        sspi_->CompleteAuthToken != nullptr) {
      const SECURITY_STATUS completed = sspi_->CompleteAuthToken(&context_, &out_desc);
      if (completed != SEC_E_OK) {
        complete_ = true;
        *error = StatusText(completed);
        return false;
      }
    }
    complete_ = status == SEC_E_OK || status == SEC_I_COMPLETE_NEEDED;
    if (out_buffer.cbBuffer == 0) {
      *error = "SSPI made no token to send";
      return false;
    }
    *token = Base64Encode(output.data(), out_buffer.cbBuffer);
    return true;
  }

  const SecurityFunctionTableW* sspi_;
  CredHandle credentials_;
  CtxtHandle context_{};
  bool has_context_ = false;
  bool complete_ = false;
  std::wstring target_;
  unsigned long max_token_bytes_;
};

// The largest token the package makes; false when the system has no such package.
bool PackageTokenBytes(const SecurityFunctionTableW* sspi, const wchar_t* package,
                       unsigned long* max_token_bytes) {
  PSecPkgInfoW info = nullptr;
  if (sspi->QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(package), &info) != SEC_E_OK ||
      info == nullptr) {
    return false;
  }
  *max_token_bytes = info->cbMaxToken;
  sspi->FreeContextBuffer(info);
  return true;
}

std::unique_ptr<ProxyAuthenticator> Start(const std::string& scheme, const ProxyEndpoint& proxy,
                                          std::string* error) {
  const wchar_t* const package = PackageOf(scheme);
  if (package == nullptr) {
    *error = "SSPI answers only NTLM and Negotiate";
    return nullptr;
  }
  const SecurityFunctionTableW* const sspi = Sspi();
  if (sspi == nullptr) {
    *error = "secur32.dll could not be loaded";
    return nullptr;
  }
  unsigned long max_token_bytes = 0;
  if (!PackageTokenBytes(sspi, package, &max_token_bytes)) {
    *error = "the system has no " + scheme + " package";
    return nullptr;
  }

  // "DOMAIN\user" is split; "user@domain" goes as it is, with no domain, which SSPI
  // reads as a user principal name.
  std::wstring user;
  std::wstring domain;
  WidePassword password(proxy.password);
  SEC_WINNT_AUTH_IDENTITY_W identity{};
  const bool explicit_identity = proxy.has_credentials();
  if (explicit_identity) {
    const std::size_t slash = proxy.user.find('\\');
    if (slash != std::string::npos) {
      domain = platform::Wide(proxy.user.substr(0, slash));
      user = platform::Wide(proxy.user.substr(slash + 1));
    } else {
      user = platform::Wide(proxy.user);
    }
    if (user.empty()) {
      *error = "the proxy's user name is empty or not UTF-8";
      return nullptr;
    }
    identity.User = IdentityText(&user);
    identity.UserLength = static_cast<unsigned long>(user.size());
    identity.Domain = IdentityText(&domain);
    identity.DomainLength = static_cast<unsigned long>(domain.size());
    identity.Password = IdentityText(&password.text());
    identity.PasswordLength = static_cast<unsigned long>(password.text().size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
  }
  CredHandle credentials{};
  TimeStamp expiry{};
  const SECURITY_STATUS status = sspi->AcquireCredentialsHandleW(
      nullptr, const_cast<SEC_WCHAR*>(package), SECPKG_CRED_OUTBOUND, nullptr,
      explicit_identity ? &identity : nullptr, nullptr, nullptr, &credentials, &expiry);
  if (status != SEC_E_OK) {
    *error = StatusText(status);
    return nullptr;
  }
  std::unique_ptr<ProxyAuthenticator> authenticator;
  try {
    authenticator = std::make_unique<SspiAuthenticator>(
        sspi, credentials, platform::Wide("HTTP/" + proxy.host), max_token_bytes);
  } catch (...) {
    sspi->FreeCredentialsHandle(&credentials);
    throw;
  }
  return authenticator;
}

}  // namespace

bool CanAuthenticate(const std::string& scheme) {
  const wchar_t* const package = PackageOf(scheme);
  if (package == nullptr) return false;
  const SecurityFunctionTableW* const sspi = Sspi();
  unsigned long ignored = 0;
  return sspi != nullptr && PackageTokenBytes(sspi, package, &ignored);
}

std::unique_ptr<ProxyAuthenticator> StartProxyAuth(const std::string& scheme,
                                                   const ProxyEndpoint& proxy, std::string* error) {
  try {
    return Start(scheme, proxy, error);
  } catch (...) {
    *error = "out of memory";
    return nullptr;
  }
}

}  // namespace tarvo
