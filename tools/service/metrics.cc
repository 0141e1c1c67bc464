/*
 * Counts what the service does in relaxed atomics and serves the totals as Prometheus text over a
 * small HTTP listener. MetricsListener accepts a connection, hands it to a Scrape and accepts the
 * next. The Scrape reads one request head, has ServiceMetrics::Render build the body, writes it
 * and closes. Gauges are read from the Shared object during the scrape, so it must outlive the
 * listener and its scrapes. Accept does nothing until Open has succeeded.
 */
#include "tools/service/metrics.h"

#include <cstdio>
#include <memory>

#include "tools/service/service_state.h"

namespace tarvo::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// What a scrape may send and how long it may take: one short GET.
constexpr std::size_t kMaxScrapeHeadBytes = 8192;
constexpr std::chrono::seconds kScrapeTimeout{10};

// Render calls this ahead of a family's samples, as the format wants. The help text goes out
// unescaped, so it must hold no backslash or line feed.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
}

void Sample(std::string* out, const std::string& name, std::uint64_t value) {
  *out += name;
  *out += ' ';
  *out += std::to_string(value);
  *out += '\n';
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", s);
  return text;
}

// One scrape: reads the request head, answers, closes.
class Scrape : public std::enable_shared_from_this<Scrape> {
 public:
  Scrape(tcp::socket socket, Shared* shared, std::string version)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        shared_(shared),
        version_(std::move(version)) {}

  // Needs a shared_ptr that already owns the object, so it can't be called from the constructor.
  // The handlers hold self, and the Scrape dies with the last of them.
  void Start() {
    timer_.expires_after(kScrapeTimeout);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      // An error means Finish cancelled the wait. On expiry, closing the socket makes the pending
      // read or write fail, and that handler then calls Finish. The timer is set once, so it
      // covers reading and writing together.
      if (!ec) {
        error_code ignored;
        self->socket_.close(ignored);
      }
    });
    // A head that reaches the size limit without a blank line ends in an error, and the connection
    // is closed with no answer.
    asio::async_read_until(socket_, asio::dynamic_buffer(head_, kMaxScrapeHeadBytes), "\r\n\r\n",
                           [self = shared_from_this()](const error_code& ec, std::size_t) {
                             if (ec) return self->Finish();
                             self->Answer();
                           });
  }

 private:
  void Answer() {
    std::string body;
    std::string status = "404 Not Found";
    const char* type = "text/plain";
    // The 13 characters include the space after the path, so "GET /metricsx" and "GET
    // /metrics?a=1" get the 404. A shorter head simply compares unequal.
    if (head_.compare(0, 13, "GET /metrics ") == 0) {
      status = "200 OK";
      type = "text/plain; version=0.0.4; charset=utf-8";
      body = shared_->metrics.Render(*shared_, version_);
    } else {
      body = "only GET /metrics here\n";
    }
    // Kept in a member because asio::buffer only points at the text, which must stay in place
    // until the write completes.
    out_ = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
    asio::async_write(
        socket_, asio::buffer(out_),
        [self = shared_from_this()](const error_code&, std::size_t) { self->Finish(); });
  }

  void Finish() {
    error_code ignored;
    // Without the cancel, the timer's handler would keep the Scrape alive for the rest of the ten
    // seconds.
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Shared* shared_;
  const std::string version_;
  std::string head_;
  std::string out_;
};

}  // namespace

// Commands from 16 up share the last row and unlisted statuses the last column, which bounds the
// number of series whatever a client sends: command 77 with status 7 is counted in
// answers_[16][5].
void ServiceMetrics::CountAnswer(std::uint32_t command, std::uint32_t status, bool signed_reply,
                                 std::chrono::steady_clock::duration took) {
  std::size_t s = kStatuses.size();
  for (std::size_t i = 0; i < kStatuses.size(); ++i)
    if (kStatuses[i] == status) s = i;
  answers_[command < kCommands ? command : kCommands][s].fetch_add(1, std::memory_order_relaxed);
  if (signed_reply) signed_.fetch_add(1, std::memory_order_relaxed);
  if (status == 100) echo_refused_.fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(took).count();
  // Stops at the first bound not below the time, so a time equal to a bound falls in that bound's
  // bucket, as le requires. 3 ms passes 0.0005, 0.001 and 0.0025 and stops at index 3 (0.005); 2 s
  // passes all ten and lands in index 10, +Inf.
  std::size_t b = 0;
  while (b < kLatencyBounds.size() && seconds > kLatencyBounds[b]) ++b;
  latency_buckets_[b].fetch_add(1, std::memory_order_relaxed);
  latency_micros_.fetch_add(
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(took).count()),
      std::memory_order_relaxed);
}

void ServiceMetrics::CountHttpError(int status) {
  if (status >= 0 && static_cast<std::size_t>(status) < http_errors_.size())
    http_errors_[static_cast<std::size_t>(status)].fetch_add(1, std::memory_order_relaxed);
}

std::string ServiceMetrics::Render(const Shared& shared, const std::string& version) const {
  std::string out;
  Family(&out, "tarvo_service_requests_total", "counter",
         "Requests answered, by command and the status of their reply.");
  for (std::size_t c = 0; c <= kCommands; ++c) {
    for (std::size_t s = 0; s <= kStatuses.size(); ++s) {
      const std::uint64_t n = answers_[c][s].load(std::memory_order_relaxed);
      // A series appears only once it has a count, which keeps the 102 possible cells from filling
      // the text.
      if (n == 0) continue;
      Sample(&out,
             "tarvo_service_requests_total{command=\"" +
                 (c < kCommands ? std::to_string(c) : std::string("other")) + "\",status=\"" +
                 (s < kStatuses.size() ? std::to_string(kStatuses[s]) : std::string("other")) +
                 "\"}",
             n);
    }
  }
  Family(&out, "tarvo_service_http_errors_total", "counter",
         "Requests answered with an HTTP error status instead of a reply, by status.");
  for (std::size_t st = 0; st < http_errors_.size(); ++st) {
    const std::uint64_t n = http_errors_[st].load(std::memory_order_relaxed);
    if (n > 0)
      Sample(&out, "tarvo_service_http_errors_total{status=\"" + std::to_string(st) + "\"}", n);
  }
  Family(&out, "tarvo_service_answer_seconds", "histogram",
         "Time from a request's first byte to its answer being sent.");
  std::uint64_t cumulative = 0;
  // The format wants each bucket to include those below it, so the separate counts are summed
  // here: 2, 0, 5 come out as 2, 2, 7.
  for (std::size_t b = 0; b < latency_buckets_.size(); ++b) {
    cumulative += latency_buckets_[b].load(std::memory_order_relaxed);
    const std::string le = b < kLatencyBounds.size() ? Seconds(kLatencyBounds[b]) : "+Inf";
    Sample(&out, "tarvo_service_answer_seconds_bucket{le=\"" + le + "\"}", cumulative);
  }
  out += "tarvo_service_answer_seconds_sum " +
         Seconds(static_cast<double>(latency_micros_.load(std::memory_order_relaxed)) / 1e6) + "\n";
  // Taken from the running total so that it equals the +Inf bucket even when answers are counted
  // during the scrape.
  Sample(&out, "tarvo_service_answer_seconds_count", cumulative);
  Family(&out, "tarvo_service_open_connections", "gauge",
         "Connections open (admitted or being refused).");
  Sample(&out, "tarvo_service_open_connections", shared.open.load(std::memory_order_relaxed));
  Family(&out, "tarvo_service_buffered_bytes", "gauge",
         "Bytes the connections hold, charged to the buffered-bytes budget.");
  Sample(&out, "tarvo_service_buffered_bytes", shared.budget.held());
  Family(&out, "tarvo_service_buffered_bytes_limit", "gauge",
         "The buffered-bytes budget (--max-buffered-bytes).");
  Sample(&out, "tarvo_service_buffered_bytes_limit", shared.budget.limit());
  Family(&out, "tarvo_service_limit_triggers_total", "counter",
         "Times each limit triggered (a connection closed, refused or shed).");
  for (std::size_t l = 0; l < kLimitNames.size(); ++l) {
    Sample(&out,
           std::string("tarvo_service_limit_triggers_total{limit=\"") + kLimitNames[l] + "\"}",
           limits_[l].load(std::memory_order_relaxed));
  }
  Family(&out, "tarvo_service_echo_texts_refused_total", "counter",
         "Requests whose echo text was unknown or stale (status 100).");
  Sample(&out, "tarvo_service_echo_texts_refused_total",
         echo_refused_.load(std::memory_order_relaxed));
  Family(&out, "tarvo_service_replies_signed_total", "counter", "Replies signed.");
  Sample(&out, "tarvo_service_replies_signed_total", signed_.load(std::memory_order_relaxed));
  Family(&out, "tarvo_service_catalog_generation", "gauge",
         "The catalog serving: 1 at the start, one more per reload that succeeded.");
  Sample(&out, "tarvo_service_catalog_generation", shared.catalog_generation());
  Family(&out, "tarvo_service_catalog_reload_failures_total", "counter",
         "Reloads refused (a catalog with an error).");
  Sample(&out, "tarvo_service_catalog_reload_failures_total",
         shared.reload_failures.load(std::memory_order_relaxed));
  Family(&out, "tarvo_service_draining", "gauge", "1 once a drain has begun.");
  Sample(&out, "tarvo_service_draining", shared.draining.load() ? 1 : 0);
  Family(&out, "tarvo_service_build_info", "gauge", "The build's version, as a label.");
  std::string v;
  // Escapes quotes and backslashes and drops line feeds, so that the version can't end the label
  // or the line early.
  for (char c : version) {
    if (c == '"' || c == '\\') v += '\\';
    if (c != '\n') v += c;
  }
  Sample(&out, "tarvo_service_build_info{version=\"" + v + "\"}", 1);
  return out;
}

MetricsListener::MetricsListener(asio::io_context& io, Shared* shared, std::string version)
    : shared_(shared), version_(std::move(version)), acceptor_(io), pause_(io) {}

bool MetricsListener::Open(const std::string& address, std::uint16_t port, std::string* error) {
  error_code ec;
  const asio::ip::address a = asio::ip::make_address(address, ec);
  // Brackets keep the port apart from an IPv6 address, as in [::1]:9100. After a failed parse the
  // text is shown as given.
  const std::string where =
      (a.is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
  if (ec) {
    *error = "cannot listen for metrics on " + where + ": not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(a, port);
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. Address
  // reuse must be set before bind to count.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(64, ec);
  if (ec) {
    *error = "cannot listen for metrics on " + where + ": " + ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  return true;
}

// After Open with port 0 this gives the port the system picked. 0 means that no local endpoint
// could be read.
std::uint16_t MetricsListener::port() const {
  error_code ec;
  const tcp::endpoint e = acceptor_.local_endpoint(ec);
  return ec ? 0 : e.port();
}

// Keeps one accept pending, whose handler starts the next. The handlers capture a bare this, so
// the listener must outlive them. The is_open test ends the chain if Close ran while a handler was
// already queued.
void MetricsListener::Accept() {
  if (!acceptor_.is_open()) return;
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || shared_->stopping.load()) return;
    if (!ec) {
      std::make_shared<Scrape>(std::move(socket), shared_, version_)->Start();
      return Accept();
    }
    // Out of descriptors, say: accepting again at once would fail again at once.
    pause_.expires_after(std::chrono::milliseconds(100));
    pause_.async_wait([this](const error_code& wait_ec) {
      if (!wait_ec && !shared_->stopping.load()) Accept();
    });
  });
}

// Stops both ways the loop can go on: the pending accept is aborted, and so is the wait before a
// retry. Scrapes already started run to their own end.
void MetricsListener::Close() {
  error_code ec;
  acceptor_.close(ec);
  pause_.cancel();
}

}  // namespace tarvo::tools
