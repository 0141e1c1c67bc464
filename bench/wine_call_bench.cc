// One download-address call through the shipped DLL against the floor client for
// Windows (raw Winsock: one connection, the same two precomputed POSTs), taken in
// turns so that both see the same load. Built for both Windows bitnesses and run
// under Wine against a service on the Linux side of loopback, where every socket call
// is a round trip to the wineserver, so each extra one shows.
//
// Usage: wine_call_bench [server [calls [library|floor|costs]]]
//        (default 127.0.0.210, 200)
// With `library` or `floor` only that side runs (for counting its socket calls with
// WINEDEBUG=+winsock); `costs` times the calls the library makes beyond the floor's,
// one kind at a time, on a connection to the server. Prints "bench <name> <value>"
// lines on standard error; exit status 1 when a call fails.
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_host.h"
#include "bench/floor_client.h"
#include "tests/library.h"

namespace {

// Microseconds per call of each Winsock call the library makes beyond the floor's, or
// made before it kept them off its path: the switch to non-blocking mode at the
// connect, the wait for the connect (and before a receive, now only after one that
// found nothing), the connect's error query (now only when its wait also reports the
// exception set), the name lookup of a dotted address (now never); and of the
// diagnostic line it writes for a loopback server.
int TimeExtraCalls(const std::string& server, int rounds) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  sa.sin_addr.s_addr = inet_addr(server.c_str());
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "wine_call_bench: cannot connect to %s\n", server.c_str());
    return 1;
  }
  using tarvo::bench::NowNs;
  const auto time = [rounds](const char* name, auto&& one) {
    const std::uint64_t t = NowNs();
    for (int i = 0; i < rounds; ++i) one();
    std::fprintf(stderr, "bench cost_us %s %.1f\n", name,
                 static_cast<double>(NowNs() - t) / 1e3 / rounds);
  };
  time("ioctlsocket_fionbio", [s] {
    u_long mode = 1;
    ioctlsocket(s, static_cast<long>(FIONBIO), &mode);
  });
  time("select_writable", [s] {
    fd_set set, except;
    FD_ZERO(&set);
    FD_SET(s, &set);
    FD_ZERO(&except);
    FD_SET(s, &except);
    timeval tv{1, 0};
    select(0, nullptr, &set, &except, &tv);
  });
  time("getsockopt_so_error", [s] {
    int error = 0;
    int len = sizeof error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len);
  });
  time("gethostbyname_dotted", [&server] { gethostbyname(server.c_str()); });
  time("printf_line", [&server] { std::printf("addr %s not good...\n", server.c_str()); });
  closesocket(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo::bench;
  const std::string server = argc > 1 ? argv[1] : "127.0.0.210";
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string only = argc > 3 ? argv[3] : "";
  const bool run_library = only != "floor";
  const bool run_floor = only != "library";

  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "wine_call_bench: WSAStartup failed\n");
    return 1;
  }
  if (only == "costs") return TimeExtraCalls(server, calls);
  tarvo::testing::TheLibrary();
  PrecomputedCall call;
  std::string error;
  if (!Precompute(server, &call, &error)) {
    std::fprintf(stderr, "wine_call_bench: %s\n", error.c_str());
    return 1;
  }

  int failures = 0;
  const auto library = [&] {
    const std::uint64_t t = NowNs();
    if (LibraryCall(server) != 0) ++failures;
    return static_cast<double>(NowNs() - t) / 1e3;
  };
  const auto floor = [&] {
    const std::uint64_t t = NowNs();
    std::string reply;
    if (!FloorCall(server, call, &reply) || !ReplyAccepted(reply)) ++failures;
    return static_cast<double>(NowNs() - t) / 1e3;
  };
  // The first call of the process identifies the machine; it is not a sample.
  if (run_library) library();
  std::vector<double> library_us, floor_us;
  for (int i = 0; i < calls; ++i) {
    // Alternating which side goes first keeps any drift from favouring one.
    if (i % 2 == 0) {
      if (run_floor) floor_us.push_back(floor());
      if (run_library) library_us.push_back(library());
    } else {
      if (run_library) library_us.push_back(library());
      if (run_floor) floor_us.push_back(floor());
    }
  }
  const double library_median = Median(&library_us);
  const double floor_median = Median(&floor_us);
  std::fflush(stdout);
  std::fprintf(stderr, "bench bits %d\n", static_cast<int>(8 * sizeof(void*)));
  std::fprintf(stderr, "bench calls %d\n", calls);
  if (run_library) std::fprintf(stderr, "bench library_median_us %.1f\n", library_median);
  if (run_floor) std::fprintf(stderr, "bench floor_median_us %.1f\n", floor_median);
  if (run_library && run_floor && floor_median > 0) {
    std::fprintf(stderr, "bench ratio %.3f\n", library_median / floor_median);
  }
  std::fprintf(stderr, "bench failed_calls %d\n", failures);
  return failures == 0 ? 0 : 1;
}
