// Feeds outside bytes to the reading of a server text: a name, an address written out,
// or a text that looks like an address and is none. An address it reads prints as a
// text that reads back as the same address, and the address filter takes or names a
// rule for it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/address.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024) return 0;
  // The server text ends at its zero byte, as the host's does.
  const std::string text(reinterpret_cast<const char*>(data), size);
  tarvo::IpAddress address;
  const tarvo::ServerTextKind kind = tarvo::ParseServerText(text.c_str(), &address);
  if (kind != tarvo::ServerTextKind::kAddress) return 0;
  Check(address.is_ipv4() || address.is_ipv6());
  const std::string printed = tarvo::IpText(address);
  Check(!printed.empty());
  tarvo::IpAddress back;
  Check(tarvo::ParseServerText(printed.c_str(), &back) == tarvo::ServerTextKind::kAddress);
  Check(back == address);
  const char* rule = tarvo::AddressFilterRule(address);
  if (rule != nullptr) Check(std::strlen(rule) > 0);
  if (address.IsUnspecified()) Check(rule != nullptr);
  tarvo::StreamAddress endpoint;
  endpoint.ip = address;
  endpoint.port_be = 0x5000;
  Check(tarvo::EndpointText(endpoint).size() > printed.size());
  return 0;
}
