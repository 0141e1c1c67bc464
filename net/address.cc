#include "net/address.h"

#include <cstring>
#include <string_view>

namespace tarvo {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr std::array<std::uint8_t, 12> kNat64Prefix = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};

bool HasPrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 12>& p) {
  return std::memcmp(a.data(), p.data(), p.size()) == 0;
}

std::array<std::uint8_t, 4> LastFour(const std::array<std::uint8_t, 16>& a) {
  return {a[12], a[13], a[14], a[15]};
}

// The service is never on a private, loopback or unassigned network; such answers
// come from a hijacked or misconfigured resolver and are passed over when a public
// address is also offered.
const char* Ipv4Rule(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return "unassigned";
  if (a == 127) return "loopback";
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return "private";
  if (a == 5 || a == 11) return "reserved";
  return nullptr;
}

const char* Ipv6Rule(const std::array<std::uint8_t, 16>& a) {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  if (a == kZero) return "unspecified";
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (a == loopback) return "loopback";
  if (HasPrefix(a, kNat64Prefix) || HasPrefix(a, kMappedPrefix)) return Ipv4Rule(a[12], a[13]);
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local";
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "site-local";
  if ((a[0] & 0xfe) == 0xfc) return "unique-local";
  if (a[0] == 0xff) return "multicast";
  static constexpr std::uint8_t kDiscard[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a.data(), kDiscard, 8) == 0) return "discard";
  return nullptr;
}

// "a.b.c.d" with four decimal numbers of at most 255, no sign, no leading zero: the
// only form that is certainly an address and not a name. Reads up to `end` (or the
// zero byte when `end` is null).
bool ParseDottedQuad(const char* p, const char* end, std::array<std::uint8_t, 4>* out) {
  std::array<std::uint8_t, 4> a{};
  const auto at_end = [&] { return end != nullptr ? p == end : *p == '\0'; };
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at_end() || *p != '.') return false;
      ++p;
    }
    if (at_end() || *p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    for (; !at_end() && *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3 || (digits == 2 && value == 0)) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 255) return false;
    a[part] = static_cast<std::uint8_t>(value);
  }
  if (!at_end()) return false;
  *out = a;
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text form of an IPv6 address, [begin, end): eight groups of one to four hex
// digits separated by ":", at most one "::" standing for one or more zero groups, and
// optionally a dotted quad in place of the last two groups.
bool ParseIpv6(const char* begin, const char* end, std::array<std::uint8_t, 16>* out) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::size_t gap = 8;  // where "::" stands, 8 when there is none
  const char* p = begin;
  if (end - begin >= 2 && p[0] == ':' && p[1] == ':') {
    gap = 0;
    p += 2;
  } else if (p != end && *p == ':') {
    return false;  // a lone leading colon
  }
  while (p != end) {
    if (count == 8) return false;
    // A dotted quad ends the address and fills two groups.
    const char* q = p;
    while (q != end && *q != ':' && *q != '.') ++q;
    if (q != end && *q == '.') {
      std::array<std::uint8_t, 4> v4{};
      if (count > 6 || !ParseDottedQuad(p, end, &v4)) return false;
      groups[count++] = static_cast<std::uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<std::uint16_t>(v4[2] << 8 | v4[3]);
      p = end;
      break;
    }
    unsigned value = 0;
    int digits = 0;
    for (; p != end && HexValue(*p) >= 0; ++p) {
      if (++digits > 4) return false;
      value = value << 4 | static_cast<unsigned>(HexValue(*p));
    }
    if (digits == 0) return false;
    groups[count++] = static_cast<std::uint16_t>(value);
    if (p == end) break;
    if (*p != ':') return false;
    ++p;
    if (p != end && *p == ':') {
      if (gap != 8) return false;  // a second "::"
      gap = count;
      ++p;
    } else if (p == end) {
      return false;  // a trailing lone colon
    }
  }
  if (gap == 8 && count != 8) return false;
  if (gap != 8 && count > 7) return false;  // "::" stands for at least one group
  std::array<std::uint16_t, 8> full{};
  for (std::size_t i = 0; i < gap && i < count; ++i) full[i] = groups[i];
  if (gap != 8) {
    const std::size_t tail = count - gap;
    for (std::size_t i = 0; i < tail; ++i) full[8 - tail + i] = groups[gap + i];
  }
  for (std::size_t i = 0; i < 8; ++i) {
    (*out)[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    (*out)[2 * i + 1] = static_cast<std::uint8_t>(full[i]);
  }
  return true;
}

void AppendDecimal(unsigned v, std::string* out) {
  if (v >= 100) out->push_back(static_cast<char>('0' + v / 100));
  if (v >= 10) out->push_back(static_cast<char>('0' + v / 10 % 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendIpv4(const std::array<std::uint8_t, 4>& a, std::string* out) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) out->push_back('.');
    AppendDecimal(a[i], out);
  }
}

void AppendIpv6(const std::array<std::uint8_t, 16>& a, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const bool embeds_ipv4 = HasPrefix(a, kNat64Prefix);
  const std::size_t hex_groups = embeds_ipv4 ? 6 : 8;
  std::uint16_t g[8];
  for (std::size_t i = 0; i < 8; ++i)
    g[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal ones) becomes "::".
  std::size_t best = hex_groups, best_len = 1;
  for (std::size_t i = 0; i < hex_groups;) {
    std::size_t j = i;
    while (j < hex_groups && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  for (std::size_t i = 0; i < hex_groups;) {
    if (i == best) {
      *out += "::";
      i += best_len;
      continue;
    }
    if (i > 0 && i != best + best_len) out->push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (g[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out->push_back(kDigits[digit]);
        started = true;
      }
    }
    ++i;
  }
  if (embeds_ipv4) {
    if (best + best_len != hex_groups) out->push_back(':');
    AppendIpv4(LastFour(a), out);
  }
}

}  // namespace

IpAddress IpAddress::FromIpv4(const std::array<std::uint8_t, 4>& a) {
  IpAddress out;
  out.family = Family::kIpv4;
  std::memcpy(out.bytes.data(), a.data(), 4);
  return out;
}

IpAddress IpAddress::FromIpv6(const std::array<std::uint8_t, 16>& a) {
  if (HasPrefix(a, kMappedPrefix)) return FromIpv4(LastFour(a));
  IpAddress out;
  out.family = Family::kIpv6;
  out.bytes = a;
  return out;
}

std::array<std::uint8_t, 4> IpAddress::ipv4() const {
  if (!is_ipv4()) return {};
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

bool IpAddress::IsUnspecified() const {
  static constexpr std::array<std::uint8_t, 16> kZero{};
  return family == Family::kNone || bytes == kZero;
}

bool operator==(const IpAddress& a, const IpAddress& b) {
  return a.family == b.family && a.bytes == b.bytes;
}

bool operator<(const IpAddress& a, const IpAddress& b) {
  return a.family != b.family ? a.family < b.family : a.bytes < b.bytes;
}

std::string IpText(const IpAddress& address) {
  std::string out;
  if (address.is_ipv4()) {
    AppendIpv4(address.ipv4(), &out);
  } else if (address.is_ipv6()) {
    out.push_back('[');
    AppendIpv6(address.bytes, &out);
    out.push_back(']');
  }
  return out;
}

std::string EndpointText(const StreamAddress& address) {
  std::uint8_t port[2];
  std::memcpy(port, &address.port_be, 2);
  return IpText(address.ip) + ":" + std::to_string(port[0] << 8 | port[1]);
}

ServerTextKind ParseServerText(const char* text, IpAddress* address) {
  std::array<std::uint8_t, 4> v4{};
  if (ParseDottedQuad(text, nullptr, &v4)) {
    *address = IpAddress::FromIpv4(v4);
    return ServerTextKind::kAddress;
  }
  const std::size_t length = std::strlen(text);
  const char* begin = text;
  const char* end = text + length;
  if (length > 0 && text[0] == '[') {
    if (length < 2 || text[length - 1] != ']') return ServerTextKind::kMalformedAddress;
    ++begin;
    --end;
  } else if (std::memchr(text, ':', length) == nullptr) {
    return std::memchr(text, ']', length) == nullptr ? ServerTextKind::kName
                                                     : ServerTextKind::kMalformedAddress;
  }
  std::array<std::uint8_t, 16> v6{};
  if (!ParseIpv6(begin, end, &v6)) return ServerTextKind::kMalformedAddress;
  *address = IpAddress::FromIpv6(v6);
  return ServerTextKind::kAddress;
}

bool ServerTextHoldsPort(const char* text) {
  const std::string_view view(text);
  const std::size_t colon = view.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = view.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  if (view.front() == '[') return view[colon - 1] == ']';
  return view.find(':') == colon;
}

const char* AddressFilterRule(const IpAddress& address) {
  if (address.is_ipv4()) return Ipv4Rule(address.bytes[0], address.bytes[1]);
  if (address.is_ipv6()) return Ipv6Rule(address.bytes);
  return "unspecified";
}

}  // namespace tarvo
