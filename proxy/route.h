// Which way a call goes: straight to the server, or through one of a list of HTTP
// proxies, decided for each call. First match wins: the host's own setting
// (RpcSetProxy), then the environment as curl reads it (http_proxy, no_proxy), then
// the system's proxy configuration (system_proxy.h), and otherwise direct.
// Thread-safe; the host's setting is process-wide.
#ifndef TARVO_PROXY_ROUTE_H_
#define TARVO_PROXY_ROUTE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/proxy_setting.h"

namespace tarvo {

struct Route {
  bool direct = true;
  ProxyEndpoint proxy;  // when not direct
  // What chose it: "setting", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", a
  // source of SystemProxyAnswer, or "default" when nothing is configured.
  const char* source = "default";
};

struct RoutePlan {
  std::vector<Route> routes;  // tried in order; empty only when discovery timed out
  bool timed_out = false;     // the system's discovery had not finished by the deadline
  std::string note;           // what the planner passed over or found, for diagnostics
};

// Sets the host's proxy setting for the calls that start from now on (text as
// ParseProxySetting takes it; null restores the automatic choice). False, with the
// setting unchanged, when the text is malformed.
bool SetHostProxySetting(const char* text);

// The routes for a call to `server`, discovery bounded by `deadline_ms` (MonotonicMs).
void PlanRoutes(const std::string& server, std::uint64_t deadline_ms, RoutePlan* plan);

}  // namespace tarvo

#endif  // TARVO_PROXY_ROUTE_H_
