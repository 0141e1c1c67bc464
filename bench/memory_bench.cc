// The heap of calls through the shipped library against a local tarvo-service:
// the peak of the first call of the process (machine identification included),
// the peak of one later call above what was live before it, what a call leaves
// behind, and the live heap, glibc's in-use count and the resident set every
// 10,000 calls over a long run (100,000 calls unless a count is given as the
// first argument).
//
// Prints "name value" lines on standard output (through std::cout; the
// library's own lines on C stdio go to /dev/null).
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/bench_host.h"
#include "bench/heap_counter.h"
#include "bench/service_process.h"
#include "tests/library.h"

namespace tarvo::bench {
namespace {

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int Main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 100000;
  Services(1);
  if (FILE* quiet = std::fopen("/dev/null", "w")) stdout = quiet;
  const std::string server = ServiceIp(0);
  testing::TheLibrary();  // loaded before anything is counted

  HeapResetPeak();
  std::int64_t before = HeapLiveBytes();
  if (LibraryCall(server) != 0) {
    std::cerr << "memory_bench: the first call failed\n";
    return 2;
  }
  std::cout << "first_call_peak_bytes " << HeapPeakBytes() - before << "\n";
  std::cout << "first_call_kept_bytes " << HeapLiveBytes() - before << "\n";

  HeapResetPeak();
  before = HeapLiveBytes();
  const std::uint64_t allocations_before = HeapAllocations();
  if (LibraryCall(server) != 0) return 2;
  std::cout << "call_peak_bytes " << HeapPeakBytes() - before << "\n";
  std::cout << "call_kept_bytes " << HeapLiveBytes() - before << "\n";
  std::cout << "call_allocations " << HeapAllocations() - allocations_before << "\n";

  const std::int64_t start_live = HeapLiveBytes();
  std::cout << "sample calls live_bytes mallinfo2_uordblks rss_kb\n";
  std::cout << "sample 0 " << start_live << " " << mallinfo2().uordblks << " " << ResidentKb()
            << "\n";
  long failures = 0;
  for (long i = 1; i <= calls; ++i) {
    if (LibraryCall(server) != 0) ++failures;
    if (i % 10000 == 0 || i == calls) {
      std::cout << "sample " << i << " " << HeapLiveBytes() << " " << mallinfo2().uordblks << " "
                << ResidentKb() << std::endl;
    }
  }
  std::cout << "calls " << calls << "\n";
  std::cout << "failed_calls " << failures << "\n";
  std::cout << "live_growth_bytes " << HeapLiveBytes() - start_live << "\n";
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) { return tarvo::bench::Main(argc, argv); }
