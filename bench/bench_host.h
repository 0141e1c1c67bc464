// What the benchmarks share as the host: the loopback addresses they use, one
// download-address call through the shipped library, a monotonic clock, the CPU
// time of the calling thread, and the median of a set of samples.
#ifndef TARVO_BENCH_BENCH_HOST_H_
#define TARVO_BENCH_BENCH_HOST_H_

#include <cstdint>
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

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_BENCH_HOST_H_
