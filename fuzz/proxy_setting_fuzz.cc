// Feeds outside bytes to the readers of proxy settings: the host's setting, a proxy
// named in the environment or the system's settings, curl's no_proxy list, a Windows
// bypass list and a PAC or WinHTTP proxy list. The first byte splits the rest into a
// setting or list and a server name. A proxy taken has a host without a blank or
// control byte and a port; its "host:port" reads back as the same proxy.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/proxy_setting.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckEndpoint(const tarvo::ProxyEndpoint& proxy) {
  Check(!proxy.host.empty());
  Check(proxy.port != 0);
  for (const char c : proxy.host) {
    const auto u = static_cast<unsigned char>(c);
    Check(u > 0x20 && u != 0x7F);
  }
  tarvo::ProxyEndpoint back;
  Check(tarvo::ParseProxyEndpoint(tarvo::ProxyAddressText(proxy), &back));
  Check(back.host == proxy.host && back.port == proxy.port && back.user.empty());
  if (proxy.has_credentials()) Check(!tarvo::BasicCredentials(proxy).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = data[0] % (rest.size() + 1);
  const std::string setting = rest.substr(0, cut);
  const std::string server = rest.substr(cut);

  // The host's setting is a zero-terminated text: what comes after a NUL is not in it.
  tarvo::ProxySetting parsed;
  parsed.proxy.host = "unchanged";
  if (tarvo::ParseProxySetting(setting.c_str(), &parsed)) {
    if (parsed.choice == tarvo::ProxyChoice::kProxy) CheckEndpoint(parsed.proxy);
    Check(parsed.choice != tarvo::ProxyChoice::kAutomatic);
  } else {
    Check(parsed.choice == tarvo::ProxyChoice::kAutomatic && parsed.proxy.host == "unchanged");
  }

  tarvo::ProxyEndpoint endpoint;
  if (tarvo::ParseProxyEndpoint(setting, &endpoint)) CheckEndpoint(endpoint);

  // "*" passes every server name by (a text of dots alone names none).
  const bool no_proxy = tarvo::NoProxyMatches(setting, server);
  if (setting == "*" && server.find_first_not_of('.') != std::string::npos) Check(no_proxy);
  tarvo::BypassListMatches(setting, server);

  std::vector<tarvo::ProxyListEntry> list;
  if (tarvo::ParseProxyList(setting, &list)) {
    Check(!list.empty());
    for (const auto& entry : list) {
      if (!entry.direct) CheckEndpoint(entry.proxy);
    }
  }
  return 0;
}
