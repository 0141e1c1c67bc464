// IP addresses of either family as the call engine carries them: the address a lookup
// gives or a server text names, the socket address a call connects to, their texts for
// the trace and the last-error text, and the address filter that passes over addresses
// the service can never be on. Plain values; every function is pure and thread-safe.
#ifndef TARVO_NET_ADDRESS_H_
#define TARVO_NET_ADDRESS_H_

#include <array>
#include <cstdint>
#include <string>

namespace tarvo {

// An IPv4 or IPv6 address in network byte order. An IPv4-mapped IPv6 address
// (::ffff:a.b.c.d) is never held as IPv6: FromIpv6 turns it into the IPv4 address it
// maps, which is what a connect to it reaches.
struct IpAddress {
  enum class Family : std::uint8_t { kNone, kIpv4, kIpv6 };
  Family family = Family::kNone;
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four, the rest 0

  static IpAddress FromIpv4(const std::array<std::uint8_t, 4>& a);
  static IpAddress FromIpv6(const std::array<std::uint8_t, 16>& a);
  bool is_ipv4() const { return family == Family::kIpv4; }
  bool is_ipv6() const { return family == Family::kIpv6; }
  // The four bytes of an IPv4 address (all 0 for another family).
  std::array<std::uint8_t, 4> ipv4() const;
  // No address to connect to: no family, 0.0.0.0 or ::.
  bool IsUnspecified() const;
};

bool operator==(const IpAddress& a, const IpAddress& b);
inline bool operator!=(const IpAddress& a, const IpAddress& b) { return !(a == b); }
bool operator<(const IpAddress& a, const IpAddress& b);  // any fixed order, for map keys

// A socket address a call connects to: the port in network byte order.
struct StreamAddress {
  std::uint16_t port_be = 0;
  IpAddress ip;  // unspecified means "no address"
};

inline bool operator==(const StreamAddress& a, const StreamAddress& b) {
  return a.port_be == b.port_be && a.ip == b.ip;
}
inline bool operator!=(const StreamAddress& a, const StreamAddress& b) { return !(a == b); }
inline bool operator<(const StreamAddress& a, const StreamAddress& b) {
  return a.ip < b.ip || (a.ip == b.ip && a.port_be < b.port_be);
}

// "a.b.c.d", or an IPv6 address in brackets in its shortest form ("[2001:db8::1]",
// lower case, the longest run of zero groups as "::", an embedded IPv4 address of the
// NAT64 prefix 64:ff9b::/96 in dotted form); "" for no family.
std::string IpText(const IpAddress& address);

// "a.b.c.d:port" or "[v6]:port".
std::string EndpointText(const StreamAddress& address);

// What a server text is: a name to look up, an address written out (a dotted quad
// "a.b.c.d" of decimal numbers up to 255 without leading zeros, an IPv6 address in
// brackets "[2001:db8::1]", or one bare, since a server text has no port: any text with
// a colon), or a text that looks like an address and is none (a bracket or a colon
// in a malformed IPv6 address, a zone "%eth0"), which no resolver could answer.
enum class ServerTextKind { kName, kAddress, kMalformedAddress };

// Reads `text` (zero-terminated, not null); *address is set for kAddress only.
ServerTextKind ParseServerText(const char* text, IpAddress* address);

// Whether `text` reads as a name or address with a port: "HOST:PORT" with a single
// colon, or "[IPV6]:PORT", PORT being 1 to 5 digits. The library always calls port 80,
// so such a text is malformed; this tells its failure what to say.
bool ServerTextHoldsPort(const char* text);

// The rule of the address filter that passes over `address`, or null when the
// address is taken. IPv4: "unassigned" 0/8, "reserved" 5/8 and 11/8, "private" 10/8,
// 172.16/12 and 192.168/16, "loopback" 127/8. IPv6: "unspecified" ::, "loopback" ::1,
// "link-local" fe80::/10, "site-local" fec0::/10, "unique-local" fc00::/7,
// "multicast" ff00::/8, "discard" 100::/64, and an address of the NAT64 prefix
// 64:ff9b::/96 by the IPv4 rule of the address it embeds. Documentation and test
// networks stay callable.
const char* AddressFilterRule(const IpAddress& address);

}  // namespace tarvo

#endif  // TARVO_NET_ADDRESS_H_
