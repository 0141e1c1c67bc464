// What the service's event loops share, and what each loop owns; private to the
// service's own files (connection, listener, service).
//
// Shared: the options, the responder, the budgets, the counters, the workers
// that compute large answers, and the log: lines gather in a buffer (under a
// mutex) that is written out in one go once the loops have handled what was
// ready, so that a flood of requests costs one write per batch, not a flush per
// line.
// Everything in it is safe to use from any loop's thread.
//
// Loop: one io_context run by one thread, its listener, its read buffer and the
// connections it serves, each touched only from that thread.
#ifndef TARVO_TOOLS_SERVICE_SERVICE_STATE_H_
#define TARVO_TOOLS_SERVICE_SERVICE_STATE_H_

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/service/budget.h"
#include "tools/service/echo_texts.h"
#include "tools/service/metrics.h"
#include "tools/service/responder.h"
#include "tools/service/service.h"

namespace tarvo::tools {

// The kinds of limit, for Shared::LogLimit().
enum : std::size_t {
  kLimitFirstByte,
  kLimitHeadTime,
  kLimitBodyTime,
  kLimitConnections,
  kLimitPerAddress,
  kLimitBuffered,
  kLimitDescriptors,
  kLimitEvicted,
  kLimitShed,
  kLimitSlowEvicted,
  kLimitKinds,
};
static_assert(kLimitNames.size() == kLimitKinds, "every kind of limit has a name in the metrics");

struct Loop;

struct Shared {
  explicit Shared(ServiceOptions o);

  void Log(const std::string& line);
  // A line about one request, in the buffer of `loop` (its own thread's):
  // limited to options.log_max_rate a second, the rest counted in one line once
  // the second is over.
  void LogRequest(Loop* loop, const std::string& line);
  // Writes out what the buffer of `loop` holds; on its thread, or once the
  // loops have stopped.
  void FlushLoopLog(Loop* loop);
  // A line for the operator: the log, and options.notice.
  void Notice(const std::string& line);
  // Writes out what the log buffer holds.
  void FlushLog();
  // Counts the request lines left out in a second that is over, in one line;
  // called a few times a second, and with `at_end` once the service stops.
  void LogRateSummary(bool at_end = false);
  // Opens options.log_path again (after rotation); the old file keeps the lines
  // written so far. False with the reason in *error, the old file kept.
  bool ReopenLog(std::string* error);

  // The catalog serving now; a request keeps the one it began with.
  std::shared_ptr<const Catalog> catalog() const;
  // Serves `c` from now on; returns its generation.
  std::uint64_t ReplaceCatalog(Catalog c);
  std::uint64_t catalog_generation() const;
  // Logs a limit that triggered, at most once a second per kind of limit, so
  // that an attack cannot turn the log into a second flood; the next line says
  // how many were left out.
  void LogLimit(std::size_t which, const std::string& line);

  const ServiceOptions options;
  EchoTexts echo_texts;
  Responder responder;
  ByteBudget budget;
  ConnectionSlots slots;
  // Connections open (admitted or being refused), and those being refused.
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> refusing{0};
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};
  std::atomic<std::uint64_t> reload_failures{0};
  ServiceMetrics metrics;
  // Answers to large requests are computed here, off the loops.
  boost::asio::thread_pool workers;
  // Where a flush of the shared log buffer is posted: the first loop's.
  boost::asio::io_context* log_io = nullptr;
  const bool logging;  // options.log is set

 private:
  struct LimitLog {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t left_out = 0;
  };
  mutable std::mutex catalog_mutex_;
  std::shared_ptr<const Catalog> catalog_;
  std::uint64_t catalog_generation_ = 1;
  void AppendLocked(const std::string& line);
  void SummaryLocked();
  void WriteOutLocked();
  bool AdmitRequestLine();
  std::mutex log_mutex_;
  std::ostream* log_ = nullptr;
  std::unique_ptr<std::ostream> reopened_log_;
  std::string log_buffer_;
  bool log_flush_posted_ = false;
  std::int64_t rate_second_ = -1;  // the second the request lines are counted in
  std::uint64_t rate_lines_ = 0;
  std::uint64_t rate_dropped_ = 0;
  std::array<LimitLog, kLimitKinds> limit_logs_{};
};

class Connection;
class Listener;

struct Loop {
  explicit Loop(Shared* s);
  ~Loop();
  boost::asio::io_context io;
  Shared* shared;
  boost::asio::steady_timer sweep;                   // see SweepDeadlines()
  std::vector<std::unique_ptr<Listener>> listeners;  // one per listening address
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  // Request lines not yet written out, with the timestamp text of the second
  // they are in (see Shared::LogRequest()).
  struct LogBuffer {
    std::string text;
    bool flush_posted = false;
    std::int64_t second = -1;
    std::string stamp;  // "2025-01-01T12:00:00."
  } log;
  // Every read of the loop goes through this one buffer, so that an idle
  // connection holds no read buffer of its own.
  std::array<char, 65536> read_buffer{};
};

// "address:port", with brackets around an IPv6 address.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& e);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_SERVICE_STATE_H_
