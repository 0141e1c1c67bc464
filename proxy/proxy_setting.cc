#include "proxy/proxy_setting.h"

#include <cstddef>
#include <cstring>

#include "proxy/base64.h"

namespace tarvo {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a user or password; false for a broken escape or a control byte,
// which would end the field it travels in.
bool PercentDecode(const std::string& text, std::string* out) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return false;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
    decoded += c;
  }
  *out = std::move(decoded);
  return true;
}

// A host name or a dotted-quad address: letters, digits, '-', '.', '_' (some internal
// names have it). Nothing that could end the request line or a field.
bool IsHostText(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ParsePort(const std::string& text, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// "[http://][user[:password]@]host[:port][/]".
bool ParseEndpoint(std::string text, ProxyEndpoint* out) {
  if (text.find("://") != std::string::npos) {
    if (!StartsWithNoCase(text, "http://")) return false;
    text.erase(0, 7);
  }
  if (!text.empty() && text.back() == '/') text.pop_back();
  ProxyEndpoint endpoint;
  const std::size_t at = text.rfind('@');
  if (at != std::string::npos) {
    const std::string credentials = text.substr(0, at);
    text.erase(0, at + 1);
    const std::size_t colon = credentials.find(':');
    if (!PercentDecode(credentials.substr(0, colon), &endpoint.user)) return false;
    // A ':' in the user would move the password's start in a Basic field.
    if (endpoint.user.empty() || endpoint.user.find(':') != std::string::npos) return false;
    if (colon != std::string::npos &&
        !PercentDecode(credentials.substr(colon + 1), &endpoint.password)) {
      return false;
    }
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string::npos) {
    if (!ParsePort(text.substr(colon + 1), &endpoint.port)) return false;
    text.erase(colon);
  }
  if (!IsHostText(text)) return false;
  endpoint.host = std::move(text);
  *out = std::move(endpoint);
  return true;
}

// a.b.c.d with four numbers of 0 to 255.
bool ParseIpv4(const std::string& text, std::uint32_t* out) {
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    std::uint32_t number = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      number = number * 10 + static_cast<std::uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return false;
    value = value << 8 | number;
  }
  if (i != text.size()) return false;
  *out = value;
  return true;
}

// Whether the dotted-quad `server` lies in `entry`, an address or "address/bits".
bool AddressEntryMatches(const std::string& entry, std::uint32_t server) {
  const std::size_t slash = entry.find('/');
  std::uint32_t address = 0;
  if (!ParseIpv4(entry.substr(0, slash), &address)) return false;
  std::uint32_t bits = 32;
  if (slash != std::string::npos) {
    const std::string b = entry.substr(slash + 1);
    if (b.empty() || b.size() > 2) return false;
    bits = 0;
    for (const char c : b) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (bits > 32) return false;
  }
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address & mask) == (server & mask);
}

// '*' matches any run of characters; everything else itself (case already folded).
bool GlobMatches(const char* pattern, const char* text) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (*pattern == *text) {
      ++pattern;
      ++text;
    } else if (star != nullptr) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

// Splits on any of `separators`, trimming blanks; empty entries dropped.
std::vector<std::string> SplitList(const std::string& list, const char* separators) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    std::string entry = Trimmed(current);
    if (!entry.empty()) out.push_back(std::move(entry));
    current.clear();
  };
  for (const char c : list) {
    if (std::strchr(separators, c) != nullptr) {
      flush();
    } else {
      current += c;
    }
  }
  flush();
  return out;
}

}  // namespace

bool ParseProxySetting(const char* text, ProxySetting* out) {
  if (text == nullptr) {
    *out = ProxySetting{};
    return true;
  }
  const std::string setting = text;
  if (setting.empty() || LowerCopy(setting) == "direct") {
    ProxySetting direct;
    direct.choice = ProxyChoice::kDirect;
    *out = std::move(direct);
    return true;
  }
  ProxySetting proxy;
  proxy.choice = ProxyChoice::kProxy;
  if (!ParseEndpoint(setting, &proxy.proxy)) return false;
  *out = std::move(proxy);
  return true;
}

bool ParseProxyEndpoint(const std::string& text, ProxyEndpoint* out) {
  const std::string trimmed = Trimmed(text);
  if (trimmed.empty() || LowerCopy(trimmed) == "direct") return false;
  return ParseEndpoint(trimmed, out);
}

bool NoProxyMatches(const std::string& no_proxy, const std::string& server) {
  std::string host = LowerCopy(server);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  std::uint32_t server_address = 0;
  const bool numeric = ParseIpv4(host, &server_address);
  for (std::string entry : SplitList(no_proxy, ", \t")) {
    entry = LowerCopy(entry);
    if (entry == "*") return true;
    if (numeric) {
      if (AddressEntryMatches(entry, server_address)) return true;
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    while (!entry.empty() && entry.back() == '.') entry.pop_back();
    if (entry.empty()) continue;
    if (host == entry) return true;
    if (host.size() > entry.size() && host.compare(host.size() - entry.size(), entry.size(),
                                                   entry) == 0 &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

bool BypassListMatches(const std::string& bypass, const std::string& server) {
  const std::string host = LowerCopy(server);
  if (host.empty()) return false;
  for (std::string entry : SplitList(bypass, "; \t,")) {
    entry = LowerCopy(entry);
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos) return true;
      continue;
    }
    const std::size_t scheme = entry.find("://");
    if (scheme != std::string::npos) entry.erase(0, scheme + 3);
    if (GlobMatches(entry.c_str(), host.c_str())) return true;
  }
  return false;
}

bool ParseProxyList(const std::string& list, std::vector<ProxyListEntry>* out) {
  std::vector<ProxyListEntry> entries;
  // A script's answer: "TYPE [host:port]" entries separated by ';'.
  const bool script_form = [&] {
    for (const std::string& e : SplitList(list, ";")) {
      const std::string lower = LowerCopy(e);
      if (lower == "direct" || StartsWithNoCase(lower, "proxy ") || StartsWithNoCase(lower, "http ") ||
          StartsWithNoCase(lower, "socks") || StartsWithNoCase(lower, "https ")) {
        return true;
      }
    }
    return false;
  }();
  if (script_form) {
    for (const std::string& e : SplitList(list, ";")) {
      const std::string lower = LowerCopy(e);
      ProxyListEntry entry;
      if (lower == "direct") {
        entry.direct = true;
      } else if (StartsWithNoCase(lower, "proxy ") || StartsWithNoCase(lower, "http ")) {
        if (!ParseProxyEndpoint(e.substr(e.find(' ') + 1), &entry.proxy)) continue;
      } else {
        continue;  // SOCKS, HTTPS and what else a script may name
      }
      entries.push_back(std::move(entry));
    }
  } else {
    // WinHTTP's form: "host:port" or "scheme=host:port" entries.
    for (const std::string& e : SplitList(list, "; \t")) {
      std::string text = e;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) {
        if (LowerCopy(text.substr(0, equals)) != "http") continue;
        text.erase(0, equals + 1);
      }
      ProxyListEntry entry;
      if (LowerCopy(text) == "direct") {
        entry.direct = true;
      } else if (!ParseProxyEndpoint(text, &entry.proxy)) {
        continue;
      }
      entries.push_back(std::move(entry));
    }
  }
  if (entries.empty()) return false;
  *out = std::move(entries);
  return true;
}

std::string ProxyAddressText(const ProxyEndpoint& proxy) {
  return proxy.host + ":" + std::to_string(proxy.port);
}

std::string BasicCredentials(const ProxyEndpoint& proxy) {
  const std::string plain = proxy.user + ":" + proxy.password;
  return Base64Encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
}

}  // namespace tarvo
