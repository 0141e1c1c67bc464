// One download-address call, measured three ways side by side against the same
// local tarvo-service: through the shipped library (loaded with dlopen, as a
// host loads it), through the floor client (the same two POSTs, precomputed,
// and nothing else), and through libcurl (the same two POSTs on one keep-alive
// connection); and, to split the library's cost, the floor client over the
// library's socket layer. Then calls per second with 1 to 16 host threads,
// through the library and through the floor client, spread over several service
// instances so that one service thread is not the limit.
//
// Each latency benchmark reports the median of its single calls (median_us);
// run with repetitions and random interleaving so that the three take turns on
// the machine.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/download_addr.h"
#include "bench/bench_host.h"
#include "bench/floor_client.h"
#include "bench/service_process.h"
#include "net/socket.h"
#include "rpc/request_wire.h"

namespace tarvo::bench {
namespace {

// Service instances for the throughput runs; the latency runs use the first.
constexpr int kServiceCount = 4;

// The two POSTs for service `index`, with an echo text fetched just now. Fetched anew
// for every run: the service keeps only its latest 100,000 echo texts, and the other
// runs hand out that many within minutes.
bool Fresh(benchmark::State& state, int index, PrecomputedCall* call) {
  std::string error;
  if (Precompute(ServiceIp(index), call, &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

void ReportMedian(benchmark::State& state, std::vector<double>* samples_ns) {
  state.counters["median_us"] = Median(samples_ns) / 1000.0;
}

void LatencyLibrary(benchmark::State& state) {
  const std::string server = ServiceIp(0);
  std::vector<double> samples;
  std::string text;
  for (auto _ : state) {
    const std::uint64_t t0 = NowNs();
    const std::int32_t rc = LibraryCall(server, &text);
    samples.push_back(static_cast<double>(NowNs() - t0));
    if (rc != 0) {
      state.SkipWithError(("library call failed with " + std::to_string(rc)).c_str());
      return;
    }
  }
  if (text.empty()) state.SkipWithError("the library call gave no address");
  ReportMedian(state, &samples);
}

// The floor's two POSTs, sent by `call` (the floor's own sockets, or the library's
// socket layer for the split).
using FloorFn = bool (*)(const std::string&, const PrecomputedCall&, std::string*);

void LatencyFloorWith(benchmark::State& state, FloorFn call_fn, const char* failure) {
  const std::string server = ServiceIp(0);
  PrecomputedCall call;
  if (!Fresh(state, 0, &call)) return;
  std::vector<double> samples;
  std::string reply;
  for (auto _ : state) {
    const std::uint64_t t0 = NowNs();
    const bool ok = call_fn(server, call, &reply);
    samples.push_back(static_cast<double>(NowNs() - t0));
    if (!ok) {
      state.SkipWithError(failure);
      return;
    }
  }
  if (!ReplyAccepted(reply)) state.SkipWithError("the service refused the floor's request");
  ReportMedian(state, &samples);
}

void LatencyFloor(benchmark::State& state) {
  LatencyFloorWith(state, &FloorCall, "floor call failed");
}

void LatencyFloorEngineSockets(benchmark::State& state) {
  LatencyFloorWith(state, &FloorCallEngineSockets, "floor call over the engine's sockets failed");
}

// Two pieces of every library call on their own, for the split of its cost: the
// name lookup of the server text (with the address filter and its line on
// stdout), and building the two requests (sequence, header, envelope, packet,
// HTTP head).
void SplitResolveServer(benchmark::State& state) {
  const std::string server = ServiceIp(0);
  for (auto _ : state) {
    StreamAddress address;
    ResolveServer(server.c_str(), 80, &address);
    if (address.ip.IsUnspecified()) {
      state.SkipWithError("no address");
      return;
    }
    benchmark::DoNotOptimize(address);
  }
}

void SplitBuildRequests(benchmark::State& state) {
  const std::string address_text = ServiceIp(0) + ":80";
  std::string body;
  if (!EncodeNumberRequest(kBenchKind, 0, &body)) {
    state.SkipWithError("cannot encode");
    return;
  }
  const std::string echo = "0123456789abcdef";
  for (auto _ : state) {
    PendingRequest hello, request;
    hello.address_text = request.address_text = address_text;
    hello.client_id = request.client_id = 1;
    if (!BuildStreamRequest(&hello, 0, 0, std::string(), std::string()) ||
        !BuildStreamRequest(&request, kDownloadAddrCommand, 2, body, echo)) {
      state.SkipWithError("cannot build");
      return;
    }
    benchmark::DoNotOptimize(request.wire.data());
  }
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The two POSTs as an integrator would send them with libcurl: one easy handle,
// a new connection for the hello, the request on the same connection, closed
// after it.
class CurlClient {
 public:
  explicit CurlClient(const std::string& server) : handle_(curl_easy_init()) {
    url_ = "http://" + server + "/";
    headers_ = curl_slist_append(headers_, "Content-Type: application/octet-stream");
    headers_ = curl_slist_append(headers_, "Connection: Keep-Alive");
    headers_ = curl_slist_append(headers_, "Keep-Alive: timeout=600,max=1000");
    headers_ = curl_slist_append(headers_,
                                 "Accept:");  // not sent by the library either
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, static_cast<long>(kBenchLimitMs));
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body_);
  }
  ~CurlClient() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
  }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Both POSTs; *reply gets the second response's body.
  bool Call(const PrecomputedCall& call, std::string* reply) {
    body_.clear();
    if (!Post(call.hello_packet, true)) return false;
    body_.clear();
    if (!Post(call.request_packet, false)) return false;
    reply->swap(body_);
    return true;
  }

 private:
  bool Post(const std::string& packet, bool first) {
    curl_easy_setopt(handle_, CURLOPT_FRESH_CONNECT, first ? 1L : 0L);
    curl_easy_setopt(handle_, CURLOPT_FORBID_REUSE, first ? 0L : 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, packet.data());
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(packet.size()));
    return curl_easy_perform(handle_) == CURLE_OK;
  }

  CURL* handle_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
};

void LatencyCurl(benchmark::State& state) {
  const std::string server = ServiceIp(0);
  PrecomputedCall call;
  if (!Fresh(state, 0, &call)) return;
  CurlClient client(server);
  std::vector<double> samples;
  std::string reply;
  for (auto _ : state) {
    const std::uint64_t t0 = NowNs();
    const bool ok = client.Call(call, &reply);
    samples.push_back(static_cast<double>(NowNs() - t0));
    if (!ok) {
      state.SkipWithError("curl call failed");
      return;
    }
  }
  if (!ReplyAccepted(reply)) state.SkipWithError("the service refused curl's request");
  ReportMedian(state, &samples);
}

void ThroughputLibrary(benchmark::State& state) {
  const std::string server = ServiceIp(state.thread_index() % kServiceCount);
  for (auto _ : state) {
    const std::int32_t rc = LibraryCall(server);
    if (rc != 0) {
      state.SkipWithError(("library call failed with " + std::to_string(rc)).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ThroughputFloor(benchmark::State& state) {
  const int index = state.thread_index() % kServiceCount;
  const std::string server = ServiceIp(index);
  PrecomputedCall call;
  if (!Fresh(state, index, &call)) return;
  std::string reply;
  for (auto _ : state) {
    if (!FloorCall(server, call, &reply)) {
      state.SkipWithError("floor call failed");
      return;
    }
  }
  if (!ReplyAccepted(reply)) state.SkipWithError("the service refused the floor's request");
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace tarvo::bench

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Services(kServiceCount);

  // The library writes "addr ... not good..." for every loopback address it is
  // given. Send C stdio to /dev/null; the report goes through std::cout, which
  // stays bound to the original standard output.
  if (FILE* quiet = std::fopen("/dev/null", "w")) stdout = quiet;

  // The first call of the process identifies the machine; it is measured
  // elsewhere.
  if (LibraryCall(ServiceIp(0)) != 0) {
    std::fprintf(stderr, "call_bench: the first library call failed\n");
    return 2;
  }

  benchmark::RegisterBenchmark("latency/library", LatencyLibrary)->UseRealTime();
  benchmark::RegisterBenchmark("latency/floor", LatencyFloor)->UseRealTime();
  benchmark::RegisterBenchmark("latency/curl", LatencyCurl)->UseRealTime();
  benchmark::RegisterBenchmark("latency/floor_engine_sockets", LatencyFloorEngineSockets)
      ->UseRealTime();
  benchmark::RegisterBenchmark("split/resolve_server", SplitResolveServer);
  benchmark::RegisterBenchmark("split/build_requests", SplitBuildRequests);
  for (const int threads : {1, 2, 4, 8, 16}) {
    benchmark::RegisterBenchmark("throughput/library", ThroughputLibrary)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("throughput/floor", ThroughputFloor)
        ->Threads(threads)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
