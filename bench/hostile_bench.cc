// A service whose response head never ends: it answers the hello with a status
// line and then a little over 2 MB of head in 10 KB segments, more than the
// size at which the library gives up on an incomplete response. What matters is
// the CPU time the calling thread spends on the whole call (cpu_ms, from
// getrusage of the thread), with two shapes of endless head: one field value
// that never ends, and ever more short fields with distinct names. The floor is
// a client that receives the same bytes and drops them (the kernel's copying
// alone).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_host.h"
#include "rpc/request_wire.h"
#include "tests/peer.h"

namespace tarvo::bench {
namespace {

constexpr std::size_t kSegmentBytes = 10240;
// Just past the library's limit of 2098652 bytes, so that the call ends by
// size.
constexpr std::size_t kSegments = 210;

testing::Action EndlessHead(bool many_fields) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  if (many_fields) {
    for (int i = 0; head.size() < kSegments * kSegmentBytes; ++i) {
      head += "X-Filler-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
  } else {
    head += "X-Filler: ";
    head.resize(kSegments * kSegmentBytes, 'v');
  }
  head.resize(kSegments * kSegmentBytes);
  testing::Action action;
  for (std::size_t at = 0; at < head.size(); at += kSegmentBytes) {
    action.segments.push_back({head.substr(at, kSegmentBytes), 0});
  }
  return action;
}

std::unique_ptr<testing::Peer>& ThePeer() {
  static std::unique_ptr<testing::Peer> peer;
  return peer;
}

void SetHead(bool many_fields) {
  auto action = std::make_shared<testing::Action>(EndlessHead(many_fields));
  ThePeer()->SetHandler([action](const testing::SeenRequest&) { return *action; });
}

void HostileCall(benchmark::State& state, bool many_fields) {
  SetHead(many_fields);
  std::uint64_t cpu_ns = 0;
  std::int32_t rc = 0;
  for (auto _ : state) {
    const std::uint64_t t0 = ThreadCpuNs();
    rc = LibraryCall(kHostileIp);
    cpu_ns += ThreadCpuNs() - t0;
  }
  // 7: the hello's answer grew to the largest packet size without completing.
  if (rc != 7) state.SkipWithError(("unexpected result " + std::to_string(rc)).c_str());
  state.counters["cpu_ms"] =
      static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(state.iterations());
  state.counters["result"] = rc;
}

void HostileLongValue(benchmark::State& state) { HostileCall(state, false); }
void HostileManyFields(benchmark::State& state) { HostileCall(state, true); }

void HostileFloor(benchmark::State& state) {
  SetHead(false);
  PendingRequest hello;
  hello.address_text = std::string(kHostileIp) + ":80";
  if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string())) {
    state.SkipWithError("cannot build the hello");
    return;
  }
  std::uint64_t cpu_ns = 0;
  std::uint8_t chunk[kSegmentBytes];
  for (auto _ : state) {
    const std::uint64_t t0 = ThreadCpuNs();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    inet_pton(AF_INET, kHostileIp, &sa.sin_addr);
    std::size_t received = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        send(fd, hello.wire.data(), hello.wire.size(), MSG_NOSIGNAL) > 0) {
      while (received < kMaxPacketBytes) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        received += static_cast<std::size_t>(n);
      }
    }
    close(fd);
    cpu_ns += ThreadCpuNs() - t0;
    if (received < kMaxPacketBytes) {
      state.SkipWithError("the peer sent less than expected");
      return;
    }
  }
  state.counters["cpu_ms"] =
      static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(state.iterations());
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThePeer() = std::make_unique<tarvo::testing::Peer>(kHostileIp);
  if (!ThePeer()->ok()) {
    std::fprintf(stderr, "hostile_bench: cannot listen on %s:80\n", kHostileIp);
    return 2;
  }
  // See call_bench.cc: the library's loopback-address line goes to /dev/null.
  if (FILE* quiet = std::fopen("/dev/null", "w")) stdout = quiet;
  // The first call of the process identifies the machine; keep that out of the
  // figures.
  SetHead(false);
  LibraryCall(kHostileIp);
  benchmark::RegisterBenchmark("hostile/library_long_value", HostileLongValue);
  benchmark::RegisterBenchmark("hostile/library_many_fields", HostileManyFields);
  benchmark::RegisterBenchmark("hostile/floor_receive_only", HostileFloor);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ThePeer().reset();
  return 0;
}
