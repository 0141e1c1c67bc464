// What the call trace costs: one download-address call through three libraries loaded
// into one process and called in turn, so that they share the machine's moments: the
// library from before the trace existed, this library with no trace, and a second
// copy of this library tracing to a file. The trace's setting is read once per copy,
// on its first call, so the third copy is loaded and first called only after
// TARVO_TRACE has been set.
//
// Usage: trace_bench BEFORE_LIBRARY LIBRARY LIBRARY_COPY SERVER CALLS TRACE_FILE
// Prints "bench <name> <value>" lines; every call must succeed (exit status 1 if not).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/host_loader.h"
#include "bench/bench_host.h"

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: trace_bench BEFORE_LIBRARY LIBRARY LIBRARY_COPY SERVER CALLS "
                 "TRACE_FILE\n");
    return 2;
  }
  const std::string server = argv[4];
  const int calls = std::atoi(argv[5]);
  tarvo::LoadedLibrary before, off, to_file;
  if (!LoadOrSay("trace_bench", argv[1], &before) || !LoadOrSay("trace_bench", argv[2], &off))
    return 1;
  int failures = 0;
  // The first calls identify the machine and read the (unset) trace setting.
  failures += LibraryCall(before, server) != 0;
  failures += LibraryCall(off, server) != 0;
  static std::string setting = std::string("TARVO_TRACE=") + argv[6];
  putenv(&setting[0]);
  if (!LoadOrSay("trace_bench", argv[3], &to_file)) return 1;
  failures += LibraryCall(to_file, server) != 0;

  const tarvo::LoadedLibrary* const libs[] = {&before, &off, &to_file};
  const char* const names[] = {"before", "trace_off", "trace_file"};
  std::vector<double> samples[3];
  for (int i = 0; i < calls; ++i) {
    for (int k = 0; k < 3; ++k) {
      // The order rotates, so that no library always follows the same one.
      const int which = (i + k) % 3;
      const std::uint64_t t = NowNs();
      failures += LibraryCall(*libs[which], server) != 0;
      samples[which].push_back(static_cast<double>(NowNs() - t) / 1e3);
    }
  }
  std::fflush(stdout);
  double median[3];
  for (int k = 0; k < 3; ++k) {
    median[k] = Median(&samples[k]);
    std::fprintf(stderr, "bench %s_median_us %.2f\n", names[k], median[k]);
  }
  std::fprintf(stderr, "bench trace_off_ratio %.4f\n", median[1] / median[0]);
  std::fprintf(stderr, "bench trace_file_ratio %.4f\n", median[2] / median[0]);
  std::fprintf(stderr, "bench failed_calls %d\n", failures);
  return failures == 0 ? 0 : 1;
}
