// What a proxy costs a call, and what the proxy support costs a call that uses none:
// four kinds of download-address call in one process, called in turn so that they
// share the machine's moments.
//   through_proxy  this library (its own copy) with RpcSetProxy(PROXY), through the proxy
//   floor_proxy    the floor client through the same proxy: the library's requests in
//                  proxy form, precomputed, on one new connection to the proxy per call
//   floor_proxy_engine_sockets  the same over the library's socket layer and its
//                  receive pattern: what of the difference is the socket pattern
//   direct         this library with no proxy setting and no proxy in the environment
//   before         the same call through the library from before the proxy support
// The proxy setting is per library copy, so the copy that goes through the proxy is a
// separate file from the one that goes direct.
//
// Usage: proxy_bench BEFORE_LIBRARY LIBRARY LIBRARY_COPY SERVER PROXY CALLS
// SERVER a dotted quad (port 80); PROXY "IP:PORT". Prints "bench <name> <value>"
// lines; every call must succeed (exit status 1 if not).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/host_loader.h"
#include "bench/bench_host.h"
#include "bench/floor_client.h"

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: proxy_bench BEFORE_LIBRARY LIBRARY LIBRARY_COPY SERVER PROXY CALLS\n");
    return 2;
  }
  const std::string server = argv[4];
  const std::string proxy = argv[5];
  const int calls = std::atoi(argv[6]);
  const std::size_t colon = proxy.rfind(':');
  if (colon == std::string::npos || calls <= 0) {
    std::fprintf(stderr, "proxy_bench: PROXY is IP:PORT and CALLS a positive count\n");
    return 2;
  }
  const std::string proxy_ip = proxy.substr(0, colon);
  const auto proxy_port = static_cast<std::uint16_t>(std::atoi(proxy.c_str() + colon + 1));
  // The direct calls must find no proxy anywhere.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);

  tarvo::LoadedLibrary before, direct, proxied;
  if (!LoadOrSay("proxy_bench", argv[1], &before) || !LoadOrSay("proxy_bench", argv[2], &direct) ||
      !LoadOrSay("proxy_bench", argv[3], &proxied))
    return 1;
  if (proxied.set_proxy == nullptr || proxied.set_proxy(proxy.c_str()) != 0) {
    std::fprintf(stderr, "proxy_bench: %s does not take the proxy setting %s\n", argv[3],
                 proxy.c_str());
    return 1;
  }
  PrecomputedCall floor;
  std::string error;
  if (!PrecomputeForProxy(server, proxy_ip, proxy_port, &floor, &error)) {
    std::fprintf(stderr, "proxy_bench: %s\n", error.c_str());
    return 1;
  }

  enum Kind { kThroughProxy, kFloorProxy, kFloorProxyEngineSockets, kDirect, kBefore, kKinds };
  const char* const names[kKinds] = {"through_proxy", "floor_proxy", "floor_proxy_engine_sockets",
                                     "direct", "before"};
  const auto run = [&](int kind) {
    std::string reply;
    switch (kind) {
      case kThroughProxy:
        return LibraryCall(proxied, server) == 0;
      case kFloorProxy:
        return FloorProxyCall(proxy_ip, proxy_port, floor, &reply) && ReplyAccepted(reply);
      case kFloorProxyEngineSockets:
        return FloorProxyCallEngineSockets(proxy_ip, proxy_port, floor, &reply) &&
               ReplyAccepted(reply);
      case kDirect:
        return LibraryCall(direct, server) == 0;
      default:
        return LibraryCall(before, server) == 0;
    }
  };
  int failures = 0;
  // The first calls identify the machine; the proxy's first connections to the service.
  for (int kind = 0; kind < kKinds; ++kind) failures += !run(kind);

  // The kinds in turn through every permutation: a call just after one through the
  // proxy meets the proxy still finishing that one's work (with a fixed order, two
  // copies of one library measured 6 to 8% apart).
  double median[kKinds], p90[kKinds];
  failures += MeasureInTurn(calls, names, run, median, p90);
  std::fprintf(stderr, "bench proxy_ratio %.4f\n", median[kThroughProxy] / median[kFloorProxy]);
  std::fprintf(stderr, "bench proxy_p90_ratio %.4f\n", p90[kThroughProxy] / p90[kFloorProxy]);
  std::fprintf(stderr, "bench proxy_sockets_ratio %.4f\n",
               median[kFloorProxyEngineSockets] / median[kFloorProxy]);
  std::fprintf(stderr, "bench direct_ratio %.4f\n", median[kDirect] / median[kBefore]);
  std::fprintf(stderr, "bench direct_p90_ratio %.4f\n", p90[kDirect] / p90[kBefore]);
  std::fprintf(stderr, "bench failed_calls %d\n", failures);
  return failures == 0 ? 0 : 1;
}
