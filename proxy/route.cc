#include "proxy/route.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/environment.h"
#include "proxy/system_proxy.h"
#include "proxy/system_proxy_testing.h"

namespace tarvo {
namespace {

struct HostSetting {
  std::mutex mutex;
  ProxySetting setting;
  // Whether the setting is anything but automatic: most hosts never make one, and
  // their calls then take no lock.
  std::atomic<bool> made{false};
};
// Never destroyed: a call on another thread may read it while the process exits.
HostSetting& Host() {
  static HostSetting* const host = new HostSetting;
  return *host;
}

Route ProxyRoute(ProxyEndpoint proxy, const char* source) {
  Route route;
  route.direct = false;
  route.proxy = std::move(proxy);
  route.source = source;
  return route;
}

Route DirectRoute(const char* source) {
  Route route;
  route.source = source;
  return route;
}

std::atomic<SystemProxyFunction> system_proxy_for_testing{nullptr};

// The system's configuration, or the answer a test put in its place.
void AskSystem(const std::string& server, std::uint64_t deadline_ms, SystemProxyAnswer* out) {
  const SystemProxyFunction discover = system_proxy_for_testing.load(std::memory_order_acquire);
  if (discover != nullptr) {
    discover(server, deadline_ms, out);
  } else {
    DiscoverSystemProxy(server, deadline_ms, out);
  }
}

// http_proxy, then HTTP_PROXY. In a CGI program (REQUEST_METHOD set) the web server
// sets HTTP_PROXY from a request's "Proxy" field, which would let any client of the
// web server pick the proxy: there the upper-case name is never taken, and the
// lower-case one only when it is not that same text (on Windows, where names ignore
// case, the two are one variable, so a CGI program takes neither).
bool EnvironmentProxy(std::string* value, const char** name) {
  std::string upper;
  const bool has_upper = platform::EnvironmentValue("HTTP_PROXY", &upper) && !upper.empty();
  const bool has_lower = platform::EnvironmentValue("http_proxy", value) && !value->empty();
  if (!has_lower && !has_upper) return false;  // the common case: two reads and done
  std::string ignored;
  const bool cgi = platform::EnvironmentValue("REQUEST_METHOD", &ignored);
  if (has_lower) {
    if (cgi && has_upper && *value == upper) return false;
    *name = "http_proxy";
    return true;
  }
  if (cgi || !has_upper) return false;
  *value = std::move(upper);
  *name = "HTTP_PROXY";
  return true;
}

}  // namespace

void SetSystemProxyForTesting(SystemProxyFunction discover) {
  system_proxy_for_testing.store(discover, std::memory_order_release);
}

bool SetHostProxySetting(const char* text) {
  ProxySetting parsed;
  if (!ParseProxySetting(text, &parsed)) return false;
  HostSetting& host = Host();
  std::lock_guard<std::mutex> lock(host.mutex);
  host.made.store(parsed.choice != ProxyChoice::kAutomatic, std::memory_order_release);
  host.setting = std::move(parsed);
  return true;
}

void PlanRoutes(const std::string& server, std::uint64_t deadline_ms, RoutePlan* plan) {
  plan->routes.clear();
  plan->timed_out = false;
  plan->note.clear();
  if (HostSetting& host = Host(); host.made.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(host.mutex);
    if (host.setting.choice == ProxyChoice::kDirect) {
      plan->routes.push_back(DirectRoute("setting"));
      return;
    }
    if (host.setting.choice == ProxyChoice::kProxy) {
      plan->routes.push_back(ProxyRoute(host.setting.proxy, "setting"));
      return;
    }
  }
  std::string value;
  const char* name = "";
  if (EnvironmentProxy(&value, &name)) {
    std::string no_proxy;
    const char* no_proxy_name = "no_proxy";
    bool has_no_proxy = platform::EnvironmentValue("no_proxy", &no_proxy);
    if (!has_no_proxy) {
      no_proxy_name = "NO_PROXY";
      has_no_proxy = platform::EnvironmentValue("NO_PROXY", &no_proxy);
    }
    if (has_no_proxy && NoProxyMatches(no_proxy, server)) {
      plan->routes.push_back(DirectRoute(no_proxy_name));
      return;
    }
    ProxyEndpoint proxy;
    if (ParseProxyEndpoint(value, &proxy)) {
      plan->routes.push_back(ProxyRoute(std::move(proxy), name));
      return;
    }
    // Not an HTTP proxy this library can use (another scheme, a typing error): said in
    // the trace, and the system's settings decide as if it were not set.
    plan->note = std::string(name) + " is not an http:// proxy and was passed over";
  }
  SystemProxyAnswer system;
  AskSystem(server, deadline_ms, &system);
  if (!system.note.empty()) {
    if (!plan->note.empty()) plan->note += "; ";
    plan->note += system.note;
  }
  if (system.timed_out) {
    plan->timed_out = true;
    return;
  }
  if (system.found) {
    for (ProxyListEntry& entry : system.entries) {
      plan->routes.push_back(entry.direct ? DirectRoute(system.source)
                                          : ProxyRoute(std::move(entry.proxy), system.source));
    }
    if (!plan->routes.empty()) return;
  }
  plan->routes.emplace_back();  // direct, "default"
}

}  // namespace tarvo
