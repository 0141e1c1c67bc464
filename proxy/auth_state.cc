#include "proxy/auth_state.h"

#include <mutex>
#include <set>

namespace tarvo {
namespace {

// The proxies that asked for Basic in this process, by "host:port". Never destroyed,
// like the other tables of the process.
struct BasicProxies {
  std::mutex mutex;
  std::set<std::string> asked;
};
BasicProxies& Basic() {
  static BasicProxies* const basic = new BasicProxies;
  return *basic;
}

}  // namespace

bool ProxyAskedForBasic(const ProxyEndpoint& proxy) {
  BasicProxies& basic = Basic();
  std::lock_guard<std::mutex> lock(basic.mutex);
  return basic.asked.count(ProxyAddressText(proxy)) > 0;
}

void NoteProxyAskedForBasic(const ProxyEndpoint& proxy) {
  BasicProxies& basic = Basic();
  std::lock_guard<std::mutex> lock(basic.mutex);
  basic.asked.insert(ProxyAddressText(proxy));
}

}  // namespace tarvo
