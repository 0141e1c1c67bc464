// The first call of a process against later ones: the first call identifies the
// machine (adapter and disk facts, the identity store file) before its hello,
// and the difference to the median of the later calls is what that costs. Also
// the time to load the library. Run it as a fresh process each time; built for
// both targets, so the Windows build can run it under Wine against a service on
// the Linux side.
//
// Usage: first_call_bench [server [later_calls]]   (default 127.0.0.200, 20)
// Prints "bench <name> <value>" lines; every call must succeed (exit status 1
// if not).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "tests/library.h"

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  const std::string server = argc > 1 ? argv[1] : ServiceIp(0);
  const int later = argc > 2 ? std::atoi(argv[2]) : 20;

  const std::uint64_t t_load = NowNs();
  tarvo::testing::TheLibrary();
  const double load_ms = static_cast<double>(NowNs() - t_load) / 1e6;

  const std::uint64_t t_first = NowNs();
  const std::int32_t first_rc = LibraryCall(server);
  const double first_ms = static_cast<double>(NowNs() - t_first) / 1e6;

  std::vector<double> samples;
  int failures = first_rc != 0 ? 1 : 0;
  for (int i = 0; i < later; ++i) {
    const std::uint64_t t = NowNs();
    if (LibraryCall(server) != 0) ++failures;
    samples.push_back(static_cast<double>(NowNs() - t) / 1e6);
  }
  const double later_ms = Median(&samples);
  std::fflush(stdout);
  std::fprintf(stderr, "bench load_ms %.3f\n", load_ms);
  std::fprintf(stderr, "bench first_call_ms %.3f\n", first_ms);
  std::fprintf(stderr, "bench later_call_median_ms %.3f\n", later_ms);
  std::fprintf(stderr, "bench identification_ms %.3f\n", first_ms - later_ms);
  std::fprintf(stderr, "bench first_result %d\n", static_cast<int>(first_rc));
  std::fprintf(stderr, "bench failed_calls %d\n", failures);
  return failures == 0 ? 0 : 1;
}
