// What the benchmarks share as the host: the loopback addresses they use, one
// download-address call through the shipped library, a monotonic clock, the CPU
// time of the calling thread, and the median of a set of samples.
#ifndef TARVO_BENCH_BENCH_HOST_H_
#define TARVO_BENCH_BENCH_HOST_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/host_loader.h"

namespace tarvo::bench {

// The service the calls talk to (tarvo-service), and further instances for the
// throughput runs, on 127.0.0.200 and up; a hostile peer on kHostileIp.
inline constexpr int kServiceIpBase = 200;
inline constexpr int kMaxServices = 8;
inline constexpr const char* kHostileIp = "127.0.0.215";
std::string ServiceIp(int index);

// The download-address kind every benchmarked call asks for, and its time
// limit.
inline constexpr std::int32_t kBenchKind = 1;
inline constexpr std::int32_t kBenchLimitMs = 10000;

// One RpcRequestDownloadAddr through the shipped library (loaded once per
// process, as a host program loads it). Returns its result code; *text gets the
// address when given.
std::int32_t LibraryCall(const std::string& server, std::string* text = nullptr);

// For the benchmarks that load several libraries side by side: the same call
// through `lib`, with client 0, and a load that says on standard error, after
// `program`, why it failed.
std::int32_t LibraryCall(const LoadedLibrary& lib, const std::string& server);
bool LoadOrSay(const char* program, const char* path, LoadedLibrary* lib);

// Nanoseconds on a monotonic clock.
std::uint64_t NowNs();

// CPU time (user and system) the calling thread has used, in nanoseconds.
std::uint64_t ThreadCpuNs();

// The median of `samples` (reordered); 0 for none.
double Median(std::vector<double>* samples);

// The value below which `fraction` of the samples lie (nearest rank; reorders
// them); 0 for none.
double Percentile(std::vector<double>* samples, double fraction);

// Calls `run(kind)` for each of the `Kinds` kinds `calls` times, going through every
// permutation of the kinds in turn, so that each kind follows each other as often (a
// call just after another meets what that one left still running). Writes each kind's
// median and 90th percentile in microseconds to `median` and `p90` and as
// "bench NAME_median_us" and "bench NAME_p90_us" lines on standard error. Returns how
// many calls failed (`run` returns false).
template <int Kinds, typename Run>
int MeasureInTurn(int calls, const char* const (&names)[Kinds], Run run, double* median,
                  double* p90) {
  int failures = 0;
  std::vector<double> samples[Kinds];
  for (auto& s : samples) s.reserve(static_cast<std::size_t>(calls));
  int order[Kinds];
  for (int k = 0; k < Kinds; ++k) order[k] = k;
  for (int i = 0; i < calls; ++i) {
    std::next_permutation(order, order + Kinds);
    for (const int which : order) {
      const std::uint64_t t = NowNs();
      failures += !run(which);
      samples[which].push_back(static_cast<double>(NowNs() - t) / 1e3);
    }
  }
  for (int k = 0; k < Kinds; ++k) {
    p90[k] = Percentile(&samples[k], 0.9);
    median[k] = Median(&samples[k]);
    std::fprintf(stderr, "bench %s_median_us %.2f\n", names[k], median[k]);
    std::fprintf(stderr, "bench %s_p90_us %.2f\n", names[k], p90[k]);
  }
  return failures;
}

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_BENCH_HOST_H_
