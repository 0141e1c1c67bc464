#include "net/address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tarvo {
namespace {

IpAddress Parsed(const char* text) {
  IpAddress a;
  EXPECT_EQ(ParseServerText(text, &a), ServerTextKind::kAddress) << text;
  return a;
}

// Each row: a server text, what it is, and for an address the text written back (the
// shortest form, brackets for IPv6).
TEST(AddressTest, ServerTextsAreNamesAddressesOrMalformedAddresses) {
  struct Row {
    const char* text;
    ServerTextKind kind;
    const char* written;
  };
  constexpr auto kName = ServerTextKind::kName;
  constexpr auto kAddress = ServerTextKind::kAddress;
  constexpr auto kMalformed = ServerTextKind::kMalformedAddress;
  const Row rows[] = {
      {"203.0.113.7", kAddress, "203.0.113.7"},
      {"svc.example", kName, ""},
      {"010.1.2.3", kName, ""},                    // the dotted form is strict; the rest are names
      {"2001:db8::1", kAddress, "[2001:db8::1]"},  // bare: a server text has no port
      {"[2001:db8::1]", kAddress, "[2001:db8::1]"},
      {"[2001:DB8:0:0:0:0:0:1]", kAddress, "[2001:db8::1]"},         // lower case, shortest
      {"2001:db8:0:0:1:0:0:1", kAddress, "[2001:db8::1:0:0:1]"},     // the first of two runs
      {"2001:db8:0:1:1:1:1:1", kAddress, "[2001:db8:0:1:1:1:1:1]"},  // one zero stays
      {"::", kAddress, "[::]"},
      {"::1", kAddress, "[::1]"},
      {"1::", kAddress, "[1::]"},
      {"fe80::", kAddress, "[fe80::]"},
      {"64:ff9b::192.0.2.33", kAddress, "[64:ff9b::192.0.2.33]"},
      {"64:ff9b::c000:221", kAddress, "[64:ff9b::192.0.2.33]"},
      {"::ffff:198.51.100.4", kAddress, "198.51.100.4"},  // mapped: the IPv4 address
      {"1:2:3:4:5:6:7:8", kAddress, "[1:2:3:4:5:6:7:8]"},
      {"1:2:3:4:5:6:1.2.3.4", kAddress, "[1:2:3:4:5:6:102:304]"},
      {"1:2:3:4:5:6:7:8:9", kMalformed, ""},  // nine groups
      {"1:2:3:4:5:6:7", kMalformed, ""},      // seven, no "::"
      {"1:2:3:4::5:6:7:8", kMalformed, ""},   // "::" standing for no group
      {"1::2::3", kMalformed, ""},
      {":1::2", kMalformed, ""},
      {"1::2:", kMalformed, ""},
      {"12345::1", kMalformed, ""},
      {"g::1", kMalformed, ""},
      {"fe80::1%eth0", kMalformed, ""},  // a zone: only for link-local addresses
      {"::1.2.3", kMalformed, ""},
      {"::1.2.3.4:5", kMalformed, ""},  // a dotted quad ends the address
      {"[::1", kMalformed, ""},
      {"::1]", kMalformed, ""},
      {"[]", kMalformed, ""},
      {"[1.2.3.4]", kMalformed, ""},
      {"[svc.example]", kMalformed, ""},
      {"svc.example:8080", kMalformed, ""},  // no port in a server text
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    IpAddress a;
    EXPECT_EQ(ParseServerText(r.text, &a), r.kind);
    if (r.kind == kAddress) {
      EXPECT_EQ(IpText(a), r.written);
    }
  }
}

TEST(AddressTest, TellsAServerTextWithAPort) {
  const struct {
    const char* text;
    bool holds_port;
  } rows[] = {
      {"127.0.0.4:8080", true},    {"svc.example:80", true}, {"[2001:db8::1]:8080", true},
      {"[::1]:80", true},          {"2001:db8::1", false},   {"::1", false},
      {"1::2:80", false},          {"[2001:db8::1]", false}, {"svc.example:", false},
      {"svc.example:http", false}, {":80", false},           {"svc.example:123456", false},
      {"[::1]80", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ServerTextHoldsPort(r.text), r.holds_port) << r.text;
  }
}

TEST(AddressTest, EndpointTextBracketsIpv6) {
  StreamAddress a;
  const std::uint8_t port80[2] = {0, 80};  // network order
  std::memcpy(&a.port_be, port80, 2);
  a.ip = Parsed("2001:db8::5");
  EXPECT_EQ(EndpointText(a), "[2001:db8::5]:80");
  a.ip = Parsed("192.0.2.1");
  EXPECT_EQ(EndpointText(a), "192.0.2.1:80");
}

TEST(AddressTest, FilterRulesOfBothFamilies) {
  struct Row {
    const char* address;
    const char* rule;  // null: taken
  };
  const Row rows[] = {
      // IPv4, as it has always been.
      {"0.1.2.3", "unassigned"},
      {"5.1.2.3", "reserved"},
      {"11.1.2.3", "reserved"},
      {"10.0.0.5", "private"},
      {"127.0.0.1", "loopback"},
      {"172.15.0.1", nullptr},
      {"172.16.0.1", "private"},
      {"172.31.255.255", "private"},
      {"172.32.0.1", nullptr},
      {"192.168.1.1", "private"},
      {"192.169.0.1", nullptr},
      {"203.0.113.7", nullptr},  // a test network stays callable
      // IPv6.
      {"::", "unspecified"},
      {"::1", "loopback"},
      {"::2", nullptr},
      {"fe80::1", "link-local"},
      {"febf:ffff::1", "link-local"},
      {"fec0::1", "site-local"},
      {"feff::1", "site-local"},
      {"fc00::1", "unique-local"},
      {"fd12:3456::1", "unique-local"},
      {"fbff::1", nullptr},
      {"fe00::1", nullptr},
      {"ff02::1", "multicast"},
      {"100::1", "discard"},
      {"100:0:0:0:ffff::1", "discard"},
      {"100:0:0:1::1", nullptr},  // beyond the discard /64
      {"2001:db8::1", nullptr},   // documentation: callable
      {"2606:4700::1111", nullptr},
      // Addresses that embed an IPv4 one go by its rule.
      {"64:ff9b::10.0.0.1", "private"},
      {"64:ff9b::127.0.0.1", "loopback"},
      {"64:ff9b::203.0.113.7", nullptr},
      {"64:ff9b:1::10.0.0.1", nullptr},  // not the well-known prefix
      {"::ffff:192.168.0.1", "private"},
      {"::ffff:198.51.100.1", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    const char* rule = AddressFilterRule(Parsed(r.address));
    EXPECT_EQ(std::string(rule != nullptr ? rule : "taken"),
              std::string(r.rule != nullptr ? r.rule : "taken"));
  }
}

}  // namespace
}  // namespace tarvo
