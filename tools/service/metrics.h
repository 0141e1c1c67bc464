// The service's counters for an operator, and the text a Prometheus server
// scrapes from them (the text exposition format, version 0.0.4).
//
// ServiceMetrics: counters the loops and workers add to, each a relaxed atomic
// (a scrape may see one a little ahead of another; each is exact on its own).
// MetricsListener: a listener of its own (--metrics-listen) on the first loop
// that answers GET /metrics and nothing else, one request per connection, apart
// from the hosts' listeners and their limits.
#ifndef TARVO_TOOLS_SERVICE_METRICS_H_
#define TARVO_TOOLS_SERVICE_METRICS_H_

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarvo::tools {

struct Shared;

// The kinds of limit (kLimitKinds in service_state.h), as the metrics name them.
inline constexpr std::array<const char*, 10> kLimitNames = {
    "first_byte_timeout", "head_timeout", "body_timeout", "max_connections", "per_address",
    "buffered_bytes",     "descriptors",  "idle_evicted", "partial_shed",    "slow_evicted"};

class ServiceMetrics {
 public:
  // Commands 0 to kCommands - 1 are counted each on its own, the rest together.
  static constexpr std::size_t kCommands = 16;
  // The statuses a reply carries: 0, 1, 2, 3, 100, and any other.
  static constexpr std::array<std::uint32_t, 5> kStatuses = {0, 1, 2, 3, 100};
  // Upper bounds of the answer-latency buckets, in seconds (and +Inf).
  static constexpr std::array<double, 10> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                            0.025,  0.05,  0.1,    0.5,   1};

  void CountAnswer(std::uint32_t command, std::uint32_t status, bool signed_reply,
                   std::chrono::steady_clock::duration took);
  void CountHttpError(int status);
  void CountLimit(std::size_t which) { limits_[which].fetch_add(1, std::memory_order_relaxed); }

  // The exposition text, with the gauges read from `shared` and `version` as the
  // build's.
  std::string Render(const Shared& shared, const std::string& version) const;

 private:
  using Counter = std::atomic<std::uint64_t>;
  std::array<std::array<Counter, kStatuses.size() + 1>, kCommands + 1> answers_{};
  std::array<Counter, kLatencyBounds.size() + 1> latency_buckets_{};  // not cumulative
  Counter latency_micros_{0};
  Counter signed_{0};
  Counter echo_refused_{0};
  std::array<Counter, 600> http_errors_{};  // by status
  std::array<Counter, kLimitNames.size()> limits_{};
};

class MetricsListener {
 public:
  MetricsListener(boost::asio::io_context& io, Shared* shared, std::string version);
  // Binds `address`:`port`; false with a message in *error.
  bool Open(const std::string& address, std::uint16_t port, std::string* error);
  std::uint16_t port() const;
  void Accept();
  void Close();

 private:
  Shared* shared_;
  std::string version_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_METRICS_H_
