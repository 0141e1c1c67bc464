// What the benchmarks share as the host: the loopback addresses they use, one
// download-address call through the shipped library, a monotonic clock, the CPU
// time of the calling thread, and the median of a set of samples.
#ifndef TARVO_BENCH_BENCH_HOST_H_
#define TARVO_BENCH_BENCH_HOST_H_

#include <cstdint>
#include <string>
#include <vector>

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

// Nanoseconds on a monotonic clock.
std::uint64_t NowNs();

// CPU time (user and system) the calling thread has used, in nanoseconds.
std::uint64_t ThreadCpuNs();

// The median of `samples` (reordered); 0 for none.
double Median(std::vector<double>* samples);

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_BENCH_HOST_H_
