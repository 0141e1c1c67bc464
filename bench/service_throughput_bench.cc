// tarvo-service's throughput at 1, 2, 4 and 8 event loops, against a floor
// responder with the same number of loops in the same run: the floor reads each
// request by its Content-Length and answers precomputed bytes (the service's own
// answer to that request), so that the difference is the service's own work
// (strict head reading, budgets, slots, deciphering, the catalog, enciphering).
//
// Both run in this process on loopback port 80 (root, or a lowered
// net.ipv4.ip_unprivileged_port_start); the load comes from client threads
// that each keep several keep-alive connections busy with the library's own
// download-address request, one request in flight per connection.
//
//   service_throughput_bench [--seconds S] [--loops 1,2,4,8]
// Prints a Markdown table; scripts/bench service-throughput writes it into BENCHMARKS.md.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/floor_client.h"
#include "tools/service/catalog.h"
#include "tools/service/service.h"
#include "wire/compiled_envelope_key.h"

namespace {

using tarvo::tools::Service;
using tarvo::tools::ServiceOptions;

constexpr char kServiceIp[] = "127.0.0.240";
constexpr char kFloorIp[] = "127.0.0.241";
constexpr int kConnectionsPerClient = 8;

long long ContentLength(const char* head, std::size_t len) {
  static const char kField[] = "\r\ncontent-length:";
  const std::size_t n = sizeof kField - 1;
  for (std::size_t i = 0; i + n <= len; ++i) {
    if (strncasecmp(head + i, kField, n) == 0) return std::atoll(head + i + n);
  }
  return -1;
}

// Where the message at the front of `buffer` ends, or 0 while it is not whole.
std::size_t MessageEnd(const std::string& buffer) {
  const std::size_t at = buffer.find("\r\n\r\n");
  if (at == std::string::npos) return 0;
  const long long length = ContentLength(buffer.data(), at + 2);
  const std::size_t end = at + 4 + static_cast<std::size_t>(length < 0 ? 0 : length);
  return buffer.size() >= end ? end : 0;
}

int Listen(const char* ip, bool reuse_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuse_port) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
    std::perror("floor: bind/listen");
    std::exit(1);
  }
  return fd;
}

// The floor responder: `loops` epoll loops, each with its own listener.
class Floor {
 public:
  Floor(unsigned loops, std::string reply) : reply_(std::move(reply)) {
    for (unsigned i = 0; i < loops; ++i) {
      const int listener = Listen(kFloorIp, true);
      threads_.emplace_back([this, listener] { Run(listener); });
    }
  }
  ~Floor() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  void Run(int listener) {
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
    std::vector<std::string> buffers(65536);
    char chunk[65536];
    epoll_event events[64];
    while (!stop_) {
      const int n = epoll_wait(ep, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener) {
          const int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) continue;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          continue;
        }
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
          close(fd);
          buffers[static_cast<std::size_t>(fd)].clear();
          continue;
        }
        std::string& b = buffers[static_cast<std::size_t>(fd)];
        b.append(chunk, static_cast<std::size_t>(got));
        for (std::size_t end; (end = MessageEnd(b)) != 0;) {
          b.erase(0, end);
          if (write(fd, reply_.data(), reply_.size()) < 0) break;
        }
      }
    }
    close(listener);
    close(ep);
  }

  std::string reply_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

int Connect(const char* ip) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Requests answered per second at `ip` by `clients` threads of
// kConnectionsPerClient connections each, over `seconds`.
double Throughput(const char* ip, const std::string& request, unsigned clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long long> answered{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      const int ep = epoll_create1(0);
      std::vector<int> fds;
      std::vector<std::string> buffers(kConnectionsPerClient);
      for (int i = 0; i < kConnectionsPerClient; ++i) {
        fds.push_back(Connect(ip));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fds.back(), &ev);
        if (write(fds.back(), request.data(), request.size()) < 0) failed = true;
      }
      long long mine = 0;
      char chunk[65536];
      epoll_event events[kConnectionsPerClient];
      while (!stop && !failed) {
        const int n = epoll_wait(ep, events, kConnectionsPerClient, 1000);
        for (int i = 0; i < n; ++i) {
          const std::uint32_t k = events[i].data.u32;
          const ssize_t got = read(fds[k], chunk, sizeof chunk);
          if (got <= 0) {
            failed = true;
            break;
          }
          buffers[k].append(chunk, static_cast<std::size_t>(got));
          for (std::size_t end; (end = MessageEnd(buffers[k])) != 0;) {
            buffers[k].erase(0, end);
            ++mine;
            if (write(fds[k], request.data(), request.size()) < 0) failed = true;
          }
        }
      }
      answered += mine;
      for (int fd : fds) close(fd);
      close(ep);
    });
  }
  // Warm up, then count over `seconds`.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long before = answered.load();
  (void)before;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() + 0.3;
  if (failed) {
    std::fprintf(stderr, "a connection to %s failed\n", ip);
    std::exit(1);
  }
  return static_cast<double>(answered.load()) / elapsed;
}

// The service's whole answer (head and body) to `request`.
std::string AnswerOf(const std::string& request) {
  const int fd = Connect(kServiceIp);
  if (write(fd, request.data(), request.size()) < 0) std::exit(1);
  std::string b;
  char chunk[65536];
  std::size_t end = 0;
  while ((end = MessageEnd(b)) == 0) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) std::exit(1);
    b.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return b.substr(0, end);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<unsigned> loop_counts = {1, 2, 4, 8};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--loops") == 0) {
      loop_counts.clear();
      for (char* p = argv[i + 1]; *p != '\0';) {
        loop_counts.push_back(static_cast<unsigned>(std::strtoul(p, &p, 10)));
        if (*p == ',') ++p;
      }
    }
  }
  std::printf(
      "| Loops | Floor (requests/s) | Service (requests/s) | Service / floor | "
      "Service gain per added loop |\n|---|---|---|---|---|\n");
  double previous = 0;
  unsigned previous_loops = 0;
  for (unsigned loops : loop_counts) {
    ServiceOptions options;
    options.address = kServiceIp;
    options.port = 80;
    options.key = tarvo::kCompiledEnvelopeKey;
    std::string error;
    if (!tarvo::tools::Catalog::Load(TARVO_SAMPLE_CATALOG, &options.catalog, &error)) {
      std::fprintf(stderr, "catalog: %s\n", error.c_str());
      return 1;
    }
    options.threads = loops;
    Service service(std::move(options));
    if (!service.Listen(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    std::thread run([&] { service.Run(); });
    tarvo::bench::PrecomputedCall call;
    if (!tarvo::bench::Precompute(kServiceIp, &call, &error)) {
      std::fprintf(stderr, "precompute: %s\n", error.c_str());
      return 1;
    }
    const std::string reply = AnswerOf(call.request_wire);
    // The client threads grow with the loops, so that neither side starves the
    // other of a core while free ones remain.
    const unsigned clients = loops < 2 ? 2 : loops;
    double floor_rate = 0;
    {
      Floor floor(loops, reply);
      floor_rate = Throughput(kFloorIp, call.request_wire, clients, seconds);
    }
    const double service_rate = Throughput(kServiceIp, call.request_wire, clients, seconds);
    service.Stop();
    run.join();
    char gain[64] = "";
    if (previous_loops != 0) {
      const double per_loop =
          (service_rate - previous) / (loops - previous_loops) / (previous / previous_loops);
      std::snprintf(gain, sizeof gain, "%.0f%%", 100 * per_loop);
    }
    std::printf("| %u | %.0f | %.0f | %.2f | %s |\n", loops, floor_rate, service_rate,
                service_rate / floor_rate, gain);
    std::fflush(stdout);
    previous = service_rate;
    previous_loops = loops;
  }
  return 0;
}
