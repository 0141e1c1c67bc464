// What IPv6 costs a call, and what the support of both families costs a call over
// IPv4: five kinds of download-address call in one process, called in turn so that
// they share the machine's moments.
//   direct6  this library to an IPv6 server address, written out ("[2001:db8::5]")
//   floor6   the floor client to the same address: the library's two requests,
//            precomputed, on one new connection, nothing else (the IPv6 raw floor)
//   direct4  this library to an IPv4 server address
//   before4  the same IPv4 call through the library from before IPv6
//   floor4   the floor client to the IPv4 address
// Both servers are tarvo-service instances on addresses of a network namespace of the
// script's own (scripts/bench ipv6), so that no address filter line is written.
// Then, with DUAL_NAME and V4_NAME, what a silent IPv6 path costs: calls to a name with
// an IPv6 address whose packets are dropped and the IPv4 address of SERVER4, in turn
// with calls to a name with that IPv4 address alone (FALLBACK_CALLS of each).
//
// Usage: ipv6_bench BEFORE_LIBRARY LIBRARY SERVER4 SERVER6 CALLS
//                   [DUAL_NAME V4_NAME FALLBACK_CALLS]
// Prints "bench <name> <value>" lines; every call must succeed (exit status 1 if not).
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
  if (argc != 6 && argc != 9) {
    std::fprintf(stderr,
                 "usage: ipv6_bench BEFORE_LIBRARY LIBRARY SERVER4 SERVER6 CALLS "
                 "[DUAL_NAME V4_NAME FALLBACK_CALLS]\n");
    return 2;
  }
  const std::string server4 = argv[3];
  const std::string server6 = argv[4];
  const int calls = std::atoi(argv[5]);
  if (calls <= 0) {
    std::fprintf(stderr, "ipv6_bench: CALLS is a positive count\n");
    return 2;
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);

  tarvo::LoadedLibrary before, library;
  if (!LoadOrSay("ipv6_bench", argv[1], &before) || !LoadOrSay("ipv6_bench", argv[2], &library))
    return 1;
  PrecomputedCall floor4, floor6;
  std::string error;
  if (!Precompute(server4, &floor4, &error) || !Precompute(server6, &floor6, &error)) {
    std::fprintf(stderr, "ipv6_bench: %s\n", error.c_str());
    return 1;
  }

  enum Kind { kDirect6, kFloor6, kDirect4, kBefore4, kFloor4, kKinds };
  const char* const names[kKinds] = {"direct6", "floor6", "direct4", "before4", "floor4"};
  const auto run = [&](int kind) {
    std::string reply;
    switch (kind) {
      case kDirect6:
        return LibraryCall(library, server6) == 0;
      case kFloor6:
        return FloorCall(server6, floor6, &reply) && ReplyAccepted(reply);
      case kDirect4:
        return LibraryCall(library, server4) == 0;
      case kBefore4:
        return LibraryCall(before, server4) == 0;
      default:
        return FloorCall(server4, floor4, &reply) && ReplyAccepted(reply);
    }
  };
  int failures = 0;
  for (int kind = 0; kind < kKinds; ++kind) failures += !run(kind);  // the first calls

  double median[kKinds], p90[kKinds];
  failures += MeasureInTurn(calls, names, run, median, p90);
  std::fprintf(stderr, "bench ipv6_floor_ratio %.4f\n", median[kDirect6] / median[kFloor6]);
  std::fprintf(stderr, "bench ipv6_floor_p90_ratio %.4f\n", p90[kDirect6] / p90[kFloor6]);
  std::fprintf(stderr, "bench ipv4_floor_ratio %.4f\n", median[kDirect4] / median[kFloor4]);
  std::fprintf(stderr, "bench direct4_ratio %.4f\n", median[kDirect4] / median[kBefore4]);
  std::fprintf(stderr, "bench direct4_p90_ratio %.4f\n", p90[kDirect4] / p90[kBefore4]);
  if (argc == 9) {
    const int fallback_calls = std::atoi(argv[8]);
    std::vector<double> dual, v4;
    for (int i = 0; i < fallback_calls; ++i) {
      for (const bool is_dual : {true, false}) {
        const std::uint64_t t = NowNs();
        failures += LibraryCall(library, is_dual ? argv[6] : argv[7]) != 0;
        (is_dual ? dual : v4).push_back(static_cast<double>(NowNs() - t) / 1e6);
      }
    }
    const double dual_ms = Median(&dual), v4_ms = Median(&v4);
    std::fprintf(stderr, "bench silent_v6_median_ms %.3f\n", dual_ms);
    std::fprintf(stderr, "bench v4_name_median_ms %.3f\n", v4_ms);
    std::fprintf(stderr, "bench silent_v6_extra_ms %.3f\n", dual_ms - v4_ms);
    std::fprintf(stderr, "bench silent_v6_max_ms %.3f\n",
                 *std::max_element(dual.begin(), dual.end()));
  }
  std::fprintf(stderr, "bench failed_calls %d\n", failures);
  return failures == 0 ? 0 : 1;
}
