// What keeping connections saves a call: four kinds of download-address call in one
// process, called in turn so that they share the link's and the machine's moments.
//   before  the library from before connection reuse
//   reuse   this library as it ships (reuse on: a kept connection, a hello, the request)
//   echo    this library (its own copy) with echo_reuse on (the request alone)
//   off     this library (its own copy) with connection_reuse off
// The options are per library copy, so each kind but `before` and `reuse` loads a file
// of its own. The first call of each kind (the machine's identification, the first
// connection) is left out: the figures are of the calls after it.
//
// Usage: reuse_bench BEFORE_LIBRARY LIBRARY ECHO_COPY OFF_COPY SERVER CALLS [PROXY]
// SERVER a dotted quad (port 80); PROXY "IP:PORT", set with RpcSetProxy in every
// library. Prints "bench <name> <value>" lines on standard error; every call must
// succeed (exit status 1 if not).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/host_loader.h"
#include "bench/bench_host.h"

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr,
                 "usage: reuse_bench BEFORE_LIBRARY LIBRARY ECHO_COPY OFF_COPY SERVER CALLS "
                 "[PROXY]\n");
    return 2;
  }
  const std::string server = argv[5];
  const int calls = std::atoi(argv[6]);
  const char* const proxy = argc == 8 ? argv[7] : nullptr;
  if (calls <= 0) {
    std::fprintf(stderr, "reuse_bench: CALLS is a positive count\n");
    return 2;
  }
  for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "TARVO_OPTIONS"}) {
    unsetenv(name);
  }

  enum Kind { kBefore, kReuse, kEcho, kOff, kKinds };
  const char* const names[kKinds] = {"before", "reuse", "echo", "off"};
  tarvo::LoadedLibrary libs[kKinds];
  for (int k = 0; k < kKinds; ++k) {
    if (!LoadOrSay("reuse_bench", argv[1 + k], &libs[k])) return 1;
    if (proxy != nullptr && (libs[k].set_proxy == nullptr || libs[k].set_proxy(proxy) != 0)) {
      std::fprintf(stderr, "reuse_bench: %s does not take the proxy setting %s\n", argv[1 + k],
                   proxy);
      return 1;
    }
  }
  if (libs[kEcho].set_option == nullptr || libs[kEcho].set_option("echo_reuse", "on") != 0 ||
      libs[kOff].set_option == nullptr || libs[kOff].set_option("connection_reuse", "off") != 0) {
    std::fprintf(stderr, "reuse_bench: the copies do not take their options\n");
    return 1;
  }

  int failures = 0;
  for (int k = 0; k < kKinds; ++k) failures += LibraryCall(libs[k], server) != 0;
  std::vector<double> samples[kKinds];
  for (auto& s : samples) s.reserve(static_cast<std::size_t>(calls));
  // Every order of the kinds in turn, so that each follows each other as often.
  int order[kKinds] = {0, 1, 2, 3};
  for (int i = 0; i < calls; ++i) {
    std::next_permutation(order, order + kKinds);
    for (const int which : order) {
      const std::uint64_t t = NowNs();
      failures += LibraryCall(libs[which], server) != 0;
      samples[which].push_back(static_cast<double>(NowNs() - t) / 1e3);
    }
  }
  double median[kKinds], p90[kKinds], worst[kKinds];
  for (int k = 0; k < kKinds; ++k) {
    worst[k] = *std::max_element(samples[k].begin(), samples[k].end());
    p90[k] = Percentile(&samples[k], 0.9);
    median[k] = Median(&samples[k]);
    std::fprintf(stderr, "bench %s_median_us %.2f\n", names[k], median[k]);
    std::fprintf(stderr, "bench %s_p90_us %.2f\n", names[k], p90[k]);
    std::fprintf(stderr, "bench %s_max_us %.2f\n", names[k], worst[k]);
  }
  for (int k = kReuse; k < kKinds; ++k) {
    std::fprintf(stderr, "bench %s_ratio %.4f\n", names[k], median[k] / median[kBefore]);
    std::fprintf(stderr, "bench %s_p90_ratio %.4f\n", names[k], p90[k] / p90[kBefore]);
  }
  std::fprintf(stderr, "bench failed_calls %d\n", failures);
  return failures == 0 ? 0 : 1;
}
