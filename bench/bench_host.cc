/*
 * Makes single download-address calls for the benchmarks and supplies the clocks and order
 * statistics to measure them. A benchmark takes a clock reading before and after a call, collects
 * the differences as samples and passes them to Median or Percentile. Both partly sort the
 * caller's vector in place, so the order of measurement is lost after the first of them.
 */
#include "bench/bench_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "tests/library.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace tarvo::bench {

std::string ServiceIp(int index) { return "127.0.0." + std::to_string(kServiceIpBase + index); }

std::int32_t LibraryCall(const std::string& server, std::string* text) {
  std::uint8_t buffer[512] = {};
  // Capacity on the way in, length of the address on the way out.
  std::uint32_t size = sizeof buffer;
  const std::int32_t rc = testing::TheLibrary().download_addr(1, server.c_str(), kBenchKind, 0,
                                                              kBenchLimitMs, buffer, &size);
  // The length is explicit because the library does not count a terminating zero. After a failed
  // call *text keeps its old value.
  if (rc == 0 && text != nullptr) text->assign(reinterpret_cast<const char*>(buffer), size);
  return rc;
}

std::int32_t LibraryCall(const LoadedLibrary& lib, const std::string& server) {
  std::uint8_t buffer[512];
  std::uint32_t size = sizeof buffer;
  return lib.download_addr(0, server.c_str(), kBenchKind, 0, kBenchLimitMs, buffer, &size);
}

bool LoadOrSay(const char* program, const char* path, LoadedLibrary* lib) {
  std::string error;
  if (LoadTarvoLibrary(path, lib, &error)) return true;
  std::fprintf(stderr, "%s: %s\n", program, error.c_str());
  return false;
}

std::uint64_t NowNs() {
  // The clock's starting point is arbitrary, so only differences between two readings mean
  // anything.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t ThreadCpuNs() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& f) {
    // The two halves form one 64-bit count: high 1 and low 5 give 4294967301 ticks.
    return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
#else
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  const auto ns = [](const timeval& t) {
    // Widened before multiplying, so the product is formed in 64 bits: 2 s and 5 us give
    // 2000005000 ns.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(t.tv_usec) * 1000u;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
#endif
}

double Median(std::vector<double>* samples) {
  if (samples->empty()) return 0;
  const std::size_t mid = samples->size() / 2;
  std::nth_element(samples->begin(), samples->begin() + static_cast<std::ptrdiff_t>(mid),
                   samples->end());
  double m = (*samples)[mid];
  // For an even count, nth_element has left nothing larger before mid, so the largest value there
  // is the lower middle one. For 4, 1, 3, 2 the upper middle is 3, the lower is 2, and the median
  // is 2.5.
  if (samples->size() % 2 == 0) {
    m = (m +
         *std::max_element(samples->begin(), samples->begin() + static_cast<std::ptrdiff_t>(mid))) /
        2;
  }
  return m;
}

double Percentile(std::vector<double>* samples, double fraction) {
  if (samples->empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(samples->size()));
  // With 10 samples, 0.5 picks index 5, the sixth smallest; 1.0 would give index 10 and is held to
  // 9, the largest.
  if (rank >= samples->size()) rank = samples->size() - 1;
  std::nth_element(samples->begin(), samples->begin() + static_cast<std::ptrdiff_t>(rank),
                   samples->end());
  return (*samples)[rank];
}

}  // namespace tarvo::bench
