// The OS-independent half of the socket operations: the address filter.
#include <cstdio>
#include <vector>

#include "rpc/socket.h"
#include "rpc/socket_os.h"

namespace tarvo {
namespace {

// The service is never on a private, loopback or unassigned network; such answers
// come from a hijacked or misconfigured resolver and are passed over when a public
// address is also offered.
bool IsRejected(std::uint8_t a, std::uint8_t b) {
  return a == 0 || a == 5 || a == 10 || a == 11 || a == 127 ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

}  // namespace

bool ChooseServerAddress(const std::vector<std::array<std::uint8_t, 4>>& addresses,
                         std::array<std::uint8_t, 4>* chosen) {
  if (addresses.empty()) return false;
  for (const auto& a : addresses) {
    if (!IsRejected(a[0], a[1])) {
      *chosen = a;
      return true;
    }
    std::printf("addr %u.%u.%u.%u not good...\n", a[0], a[1], a[2], a[3]);
  }
  *chosen = addresses.front();
  return true;
}

void ResolveServer(const char* name, std::uint16_t port, StreamAddress* out) {
  out->port_be = HostToNetwork16(port);
  out->address_be = 0;
  if (name == nullptr) return;
  std::vector<std::array<std::uint8_t, 4>> addresses;
  std::array<std::uint8_t, 4> chosen{};
  if (LookupIpv4(name, &addresses) && ChooseServerAddress(addresses, &chosen)) {
    out->address_be = AddressToNetwork(chosen);
  }
}

}  // namespace tarvo
