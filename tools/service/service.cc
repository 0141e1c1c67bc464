#include "tools/service/service.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "tools/service/connection.h"
#include "tools/service/file_text.h"
#include "tools/service/hex_key.h"
#include "tools/service/listener.h"
#include "tools/service/service_state.h"

namespace tarvo::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];  // room for any int the compiler imagines in each field
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

// A log buffer this large is written out at once, whatever the loops are doing.
constexpr std::size_t kLogBufferBytes = 64 * 1024;

// The second of the steady clock now, which request lines are counted by.
std::int64_t SteadySecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

// Connections a loop count must leave room for under the descriptor limit.
constexpr std::uint64_t kFewestConnections = 16;

// How often a drain looks whether the last connection is done.
constexpr std::chrono::milliseconds kDrainCheck{50};

// The options with the loops and the connection cap held below the descriptor
// limit.
ServiceOptions Capped(ServiceOptions o) {
  if (o.threads == 0) o.threads = 1;
  const std::uint64_t limit = DescriptorLimit();
  o.threads = LoopsForDescriptors(o.threads, limit);
  o.max_connections = ConnectionCapForDescriptors(o.max_connections, limit, o.threads);
  return o;
}

}  // namespace

std::string EndpointText(const tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(e.port());
}

Shared::Shared(ServiceOptions o)
    : options(std::move(o)),
      echo_texts(options.echo_lifetime, options.born_stale_echo_texts,
                 options.has_echo_key ? options.echo_key : RandomEchoKey()),
      responder(options.catalog, options.key, &echo_texts),
      budget(options.max_buffered_bytes),
      slots(options.max_connections, options.max_connections_per_address, options.slow_request_age),
      workers(options.threads),
      logging(options.log != nullptr),
      catalog_(std::make_shared<const Catalog>(options.catalog)),
      log_(options.log) {}

void Shared::Notice(const std::string& line) {
  Log(line);
  if (options.notice) options.notice(line);
}

std::shared_ptr<const Catalog> Shared::catalog() const {
  std::lock_guard<std::mutex> lock(catalog_mutex_);
  return catalog_;
}

std::uint64_t Shared::ReplaceCatalog(Catalog c) {
  auto next = std::make_shared<const Catalog>(std::move(c));
  std::lock_guard<std::mutex> lock(catalog_mutex_);
  catalog_.swap(next);
  return ++catalog_generation_;
  // The old catalog goes when the last request that began with it is answered.
}

std::uint64_t Shared::catalog_generation() const {
  std::lock_guard<std::mutex> lock(catalog_mutex_);
  return catalog_generation_;
}

void Shared::Log(const std::string& line) {
  if (!logging) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  AppendLocked(line);
}

bool Shared::AdmitRequestLine() {
  if (options.log_max_rate == 0) return true;
  std::lock_guard<std::mutex> lock(log_mutex_);
  const std::int64_t second = SteadySecond();
  if (second != rate_second_) {
    SummaryLocked();
    rate_second_ = second;
    rate_lines_ = 0;
  }
  if (rate_lines_ >= options.log_max_rate) {
    ++rate_dropped_;
    return false;
  }
  ++rate_lines_;
  return true;
}

void Shared::LogRequest(Loop* loop, const std::string& line) {
  if (!logging || !AdmitRequestLine()) return;
  Loop::LogBuffer& b = loop->log;
  // The date and time of day change once a second: made then, not per line.
  const auto now = std::chrono::system_clock::now();
  const std::int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (ms / 1000 != b.second) {
    b.second = ms / 1000;
    b.stamp = UtcNow();
    b.stamp.resize(b.stamp.size() - 4);  // without "mmmZ"
  }
  const int in_second = static_cast<int>(ms % 1000);
  const char millis[5] = {static_cast<char>('0' + in_second / 100),
                          static_cast<char>('0' + in_second / 10 % 10),
                          static_cast<char>('0' + in_second % 10), 'Z', ' '};
  b.text += b.stamp;
  b.text.append(millis, sizeof millis);
  b.text += line;
  b.text += '\n';
  if (b.text.size() >= kLogBufferBytes) return FlushLoopLog(loop);
  if (!b.flush_posted) {
    b.flush_posted = true;
    // Runs once the loop has handled what is ready now: every line of the batch.
    asio::post(loop->io, [this, loop] { FlushLoopLog(loop); });
  }
}

void Shared::FlushLoopLog(Loop* loop) {
  Loop::LogBuffer& b = loop->log;
  b.flush_posted = false;
  if (b.text.empty()) return;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_->write(b.text.data(), static_cast<std::streamsize>(b.text.size()));
    log_->flush();
  }
  b.text.clear();
}

void Shared::SummaryLocked() {
  if (rate_dropped_ == 0) return;
  AppendLocked(std::to_string(rate_dropped_) +
               " request lines not logged in the last second (--log-max-rate " +
               std::to_string(options.log_max_rate) + ")");
  rate_dropped_ = 0;
}

void Shared::LogRateSummary(bool at_end) {
  if (!logging) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  if (at_end || SteadySecond() != rate_second_) SummaryLocked();
}

void Shared::AppendLocked(const std::string& line) {
  log_buffer_ += UtcNow();
  log_buffer_ += ' ';
  log_buffer_ += line;
  log_buffer_ += '\n';
  if (log_buffer_.size() >= kLogBufferBytes) return WriteOutLocked();
  if (!log_flush_posted_ && log_io != nullptr) {
    log_flush_posted_ = true;
    // Runs once the loop has handled what is ready now: every line of the batch.
    asio::post(*log_io, [this] { FlushLog(); });
  }
}

void Shared::WriteOutLocked() {
  if (!log_buffer_.empty()) {
    log_->write(log_buffer_.data(), static_cast<std::streamsize>(log_buffer_.size()));
    log_buffer_.clear();
  }
  log_->flush();
}

void Shared::FlushLog() {
  if (!logging) return;
  std::lock_guard<std::mutex> lock(log_mutex_);
  log_flush_posted_ = false;
  WriteOutLocked();
}

bool Shared::ReopenLog(std::string* error) {
  if (!logging || options.log_path.empty()) return true;
  auto next = std::make_unique<std::ofstream>(options.log_path, std::ios::app);
  if (!*next) {
    *error = std::strerror(errno);
    return false;
  }
  std::lock_guard<std::mutex> lock(log_mutex_);
  WriteOutLocked();  // the lines so far go to the file they were meant for
  reopened_log_ = std::move(next);
  log_ = reopened_log_.get();
  return true;
}

void Shared::LogLimit(std::size_t which, const std::string& line) {
  metrics.CountLimit(which);
  if (!logging) return;
  std::uint64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    LimitLog& l = limit_logs_[which];
    const auto now = std::chrono::steady_clock::now();
    if (l.last != std::chrono::steady_clock::time_point{} &&
        now - l.last < std::chrono::seconds(1)) {
      ++l.left_out;
      return;
    }
    l.last = now;
    left_out = l.left_out;
    l.left_out = 0;
  }
  Log(line + (left_out > 0 ? " (" + std::to_string(left_out) + " more like it not logged)"
                           : std::string()));
}

Loop::Loop(Shared* s) : io(1), shared(s), sweep(io) {}

Loop::~Loop() = default;

class Service::Impl {
 public:
  explicit Impl(ServiceOptions options) : shared_(Capped(std::move(options))) {
    // Request and answer buffers past 64 KiB get pages of their own, which go
    // back to the system when freed. By default glibc raises this threshold
    // after the first such free, and freed bodies then stay in its arenas: under
    // a flood of large bodies that are refused or shed, the process would hold
    // far more than the budget it charges.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // Each malloc arena reserves 64 MiB of address space; one per thread of
    // every loop and worker would crowd a process whose address space is
    // limited. Small blocks come from each thread's own cache anyway.
    mallopt(M_ARENA_MAX, 4);
    for (unsigned i = 0; i < shared_.options.threads; ++i) {
      loops_.push_back(std::make_unique<Loop>(&shared_));
      for (std::size_t a = 0; a <= shared_.options.more_addresses.size(); ++a)
        loops_.back()->listeners.push_back(std::make_unique<Listener>(loops_.back().get()));
    }
    signals_ = std::make_unique<asio::signal_set>(loops_[0]->io);
    shared_.log_io = &loops_[0]->io;
    if (!shared_.options.metrics_address.empty()) {
      metrics_ =
          std::make_unique<MetricsListener>(loops_[0]->io, &shared_, shared_.options.version);
    }
    drain_check_ = std::make_unique<asio::steady_timer>(loops_[0]->io);
  }

  ~Impl() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    shared_.workers.join();
  }

  bool Listen(std::string* error) {
    const ServiceOptions& o = shared_.options;
    std::vector<ListenAddress> all{{o.address, o.port}};
    all.insert(all.end(), o.more_addresses.begin(), o.more_addresses.end());
    if (metrics_ && !metrics_->Open(o.metrics_address, o.metrics_port, error)) return false;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!ListenOn(all[i], i, error)) {
        for (auto& loop : loops_)
          for (auto& l : loop->listeners) l->Close();
        return false;
      }
    }
    return true;
  }

  // Listens on `where` with listener `index` of every loop.
  bool ListenOn(const ListenAddress& where_to, std::size_t index, std::string* error) {
    const bool v6 = where_to.address.find(':') != std::string::npos;
    const std::string where = (v6 ? "[" + where_to.address + "]" : where_to.address) + ":" +
                              std::to_string(where_to.port);
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(where_to.address, ec);
    if (ec) {
      *error = "cannot listen on " + where + ": not an IP address";
      return false;
    }
    tcp::endpoint endpoint(address, where_to.port);
    const bool shared_port = loops_.size() > 1;
    if (shared_port) {
      // Sockets that share a port with SO_REUSEPORT do not see each other: a
      // second service started on a taken address would join the first one's
      // group and take half its connections. A plain bind first says whether
      // the address is free (and picks the port when 0 was asked for).
      tcp::acceptor probe(loops_[0]->io);
      probe.open(endpoint.protocol(), ec);
      if (!ec && address.is_v6()) probe.set_option(asio::ip::v6_only(true), ec);
      if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) probe.bind(endpoint, ec);
      if (ec) {
        *error = "cannot listen on " + where + ": " + ec.message();
        return false;
      }
      endpoint.port(probe.local_endpoint(ec).port());
    }
    for (auto& loop : loops_) {
      std::string why;
      Listener& listener = *loop->listeners[index];
      if (!listener.Open(endpoint, shared_port, &why)) {
        *error = "cannot listen on " + where + ": " + why;
        return false;
      }
      // With port 0 the first listener picks the port the others share.
      endpoint.port(listener.port());
    }
    return true;
  }

  void Run() {
    if (metrics_) metrics_->Accept();
    for (auto& loop : loops_) {
      for (auto& listener : loop->listeners) listener->Accept();
      SweepDeadlines(loop.get());
    }
    for (std::size_t i = 1; i < loops_.size(); ++i)
      threads_.emplace_back([this, loop = loops_[i].get()] { RunLoop(loop); });
    RunLoop(loops_[0].get());
    for (auto& t : threads_) t.join();
    threads_.clear();
    shared_.workers.wait();  // a reload's last words
    if (shared_.logging) {
      for (auto& loop : loops_) shared_.FlushLoopLog(loop.get());
    }
    shared_.LogRateSummary(true);
    shared_.FlushLog();
  }

  // Runs a loop until it has nothing left to do. A handler that throws (out of
  // memory) loses what it was doing for its one connection, which its deadline
  // then closes; the loop carries on.
  void RunLoop(Loop* loop) {
    for (;;) {
      try {
        loop->io.run();
        return;
      } catch (const std::exception& e) {
        shared_.LogLimit(kLimitDescriptors, std::string("event loop: ") + e.what());
      }
    }
  }

  void Stop() {
    shared_.stopping.store(true);
    for (auto& loop : loops_) {
      asio::post(loop->io, [this, loop = loop.get()] {
        for (auto& listener : loop->listeners) listener->Close();
        loop->sweep.cancel();
        if (loop == loops_[0].get()) {
          error_code ec;
          signals_->cancel(ec);
          drain_check_->cancel();
          if (metrics_) metrics_->Close();
        }
        std::vector<std::shared_ptr<Connection>> open;
        for (auto& entry : loop->connections)
          if (auto c = entry.second.lock()) open.push_back(std::move(c));
        for (auto& c : open) c->Close();
        loop->connections.clear();
      });
    }
  }

  void Drain() {
    if (shared_.stopping.load()) return;
    if (shared_.draining.exchange(true)) {
      shared_.Notice("second signal: stopping at once, " + std::to_string(shared_.open.load()) +
                     " connections cut");
      return Stop();
    }
    // systemd (Type=notify) counts the service as stopping from now on.
    sd_notify(0, "STOPPING=1\nSTATUS=draining");
    shared_.Notice("draining: no new connections, " + std::to_string(shared_.open.load()) +
                   " open; stopping when they are done or in " +
                   std::to_string(shared_.options.drain_timeout.count()) + " s");
    drain_deadline_ = std::chrono::steady_clock::now() + shared_.options.drain_timeout;
    for (auto& loop : loops_) {
      asio::post(loop->io, [this, loop = loop.get()] {
        for (auto& listener : loop->listeners) listener->Drain();
        std::vector<std::shared_ptr<Connection>> open;
        for (auto& entry : loop->connections)
          if (auto c = entry.second.lock()) open.push_back(std::move(c));
        for (auto& c : open) c->Drain();
        loops_drained_.fetch_add(1);
      });
    }
    asio::post(loops_[0]->io, [this] { CheckDrained(); });
  }

  // On the first loop: stops once every loop has let go of its listeners and
  // the last connection is done, or at the drain timeout.
  void CheckDrained() {
    if (shared_.stopping.load()) return;
    const std::size_t open = shared_.open.load();
    if (loops_drained_.load() == loops_.size() && open == 0) {
      shared_.Notice("drained: every connection done");
      return Stop();
    }
    if (std::chrono::steady_clock::now() >= drain_deadline_) {
      shared_.Notice("drain timeout (--drain-timeout-s " +
                     std::to_string(shared_.options.drain_timeout.count()) +
                     "): " + std::to_string(open) + " connections cut");
      return Stop();
    }
    drain_check_->expires_after(kDrainCheck);
    drain_check_->async_wait([this](const error_code& ec) {
      if (!ec) CheckDrained();
    });
  }

  void ReloadCatalog() {
    const std::string path = shared_.options.catalog_path;
    if (path.empty()) {
      shared_.Notice("reload: no catalog file to read again; catalog generation " +
                     std::to_string(shared_.catalog_generation()) + " keeps serving");
      return;
    }
    // systemd (ExecReload=) waits for READY=1 again.
    sd_notify(0, "RELOADING=1");
    // Parsing a large catalog takes a while: off the loops.
    asio::post(shared_.workers, [this, path] {
      Catalog c;
      std::string error;
      if (!Catalog::Load(path, &c, &error)) {
        shared_.reload_failures.fetch_add(1);
        shared_.Notice("reload refused: bad catalog: " + error + "; catalog generation " +
                       std::to_string(shared_.catalog_generation()) + " keeps serving");
        NotifyReady();
        return;
      }
      const std::size_t entries = c.size();
      const std::uint64_t generation = shared_.ReplaceCatalog(std::move(c));
      shared_.Notice("reload: catalog generation " + std::to_string(generation) + " serving, " +
                     std::to_string(entries) + " entries from " + path);
      NotifyReady();
    });
  }

  // Tells systemd (Type=notify; nothing without $NOTIFY_SOCKET) that the service
  // serves, and which catalog.
  void NotifyReady() {
    if (shared_.draining.load()) return;
    const std::string state = "READY=1\nSTATUS=serving, catalog generation " +
                              std::to_string(shared_.catalog_generation());
    sd_notify(0, state.c_str());
  }

  void ReopenLog() {
    std::string error;
    if (!shared_.ReopenLog(&error)) {
      shared_.Notice("cannot open the log file " + shared_.options.log_path + " again: " + error +
                     "; writing on to the file open before");
    }
  }

  void WaitForSignal(std::function<void()> on_hangup) {
    signals_->async_wait([this, on_hangup](const error_code& ec, int number) {
      if (ec || shared_.stopping.load()) return;
      if (number == SIGHUP) {
        ReopenLog();
        ReloadCatalog();
        if (on_hangup) on_hangup();
      } else {
        Drain();
      }
      if (!shared_.stopping.load()) WaitForSignal(on_hangup);
    });
  }

  Shared shared_;
  std::chrono::steady_clock::time_point drain_deadline_{};
  std::atomic<std::size_t> loops_drained_{0};
  // The loops come after what their handlers refer to, so that they are
  // destroyed first.
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<asio::signal_set> signals_;
  std::unique_ptr<asio::steady_timer> drain_check_;
  std::unique_ptr<MetricsListener> metrics_;
  std::vector<std::thread> threads_;
};

Service::Service(ServiceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() = default;

bool Service::Listen(std::string* error) { return impl_->Listen(error); }

std::uint16_t Service::port() const { return port_of(0); }

std::uint16_t Service::metrics_port() const {
  return impl_->metrics_ ? impl_->metrics_->port() : 0;
}

std::uint16_t Service::port_of(std::size_t index) const {
  return impl_->loops_[0]->listeners.at(index)->port();
}

void Service::HandleSignals(std::function<void()> on_hangup) {
  impl_->signals_->add(SIGINT);
  impl_->signals_->add(SIGTERM);
  impl_->signals_->add(SIGHUP);
  impl_->WaitForSignal(std::move(on_hangup));
}

void Service::Run() { impl_->Run(); }

void Service::Stop() { impl_->Stop(); }

void Service::Drain() { impl_->Drain(); }

bool Service::draining() const { return impl_->shared_.draining.load(); }

void Service::ReloadCatalog() { impl_->ReloadCatalog(); }

void Service::ReopenLog() { impl_->ReopenLog(); }

void Service::NotifyReady() { impl_->NotifyReady(); }

std::uint64_t Service::catalog_generation() const { return impl_->shared_.catalog_generation(); }

std::uint64_t Service::catalog_reload_failures() const {
  return impl_->shared_.reload_failures.load();
}

unsigned Service::threads() const { return impl_->shared_.options.threads; }

std::size_t Service::open_connections() const {
  return impl_->shared_.open.load(std::memory_order_relaxed);
}

std::size_t Service::max_connections() const { return impl_->shared_.options.max_connections; }

std::uint64_t Service::buffered_bytes() const { return impl_->shared_.budget.held(); }

std::size_t DescriptorReserve(unsigned threads) {
  // Standard streams, the log and a little room; each loop's poller, wake-up,
  // timer and acceptor descriptors; the connections being refused (kMaxRefusing
  // in listener.cc).
  return 16 + 4 * static_cast<std::size_t>(threads) + 32;
}

std::size_t ConnectionCapForDescriptors(std::size_t wanted, std::uint64_t descriptor_limit,
                                        unsigned threads) {
  const std::uint64_t reserve = DescriptorReserve(threads);
  if (descriptor_limit <= reserve) return 1;
  return descriptor_limit - reserve < wanted ? static_cast<std::size_t>(descriptor_limit - reserve)
                                             : wanted;
}

unsigned LoopsForDescriptors(unsigned wanted, std::uint64_t descriptor_limit) {
  unsigned loops = wanted == 0 ? 1 : wanted;
  while (loops > 1 && DescriptorReserve(loops) + kFewestConnections > descriptor_limit) --loops;
  return loops;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

bool ReadKeyFile(const std::string& path, EnvelopeKey* key, std::string* error) {
  std::string text;
  std::string reason;
  if (!ReadFileText(path, &text, &reason, kMaxKeyFileBytes)) {
    *error = "cannot open key file " + path + ": " + reason;
    return false;
  }
  EnvelopeKey parsed{};
  std::string problem;
  if (!ParseHexKeyText(text, parsed.bytes, sizeof parsed.bytes, &problem)) {
    *error = "key file " + path + ": " + problem;
    return false;
  }
  *key = parsed;
  return true;
}

std::string ClientAddressKey(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool ParseListenAddress(const std::string& text, std::string* address,
                        std::uint16_t* port, std::string* error) {
  std::string host = text;
  std::string port_text;
  bool has_port = false;
  if (!text.empty() && text[0] == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos) {
      *error = "--listen " + text + ": missing ']'";
      return false;
    }
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') {
        *error = "--listen " + text + ": expected ':' after ']'";
        return false;
      }
      port_text = text.substr(close + 2);
      has_port = true;
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port_text = text.substr(colon + 1);
      has_port = true;
    }
  }
  error_code ec;
  asio::ip::make_address(host, ec);
  if (host.empty() || ec) {
    *error = "--listen " + text + ": \"" + host + "\" is not an IP address";
    return false;
  }
  std::uint32_t value = 80;
  if (has_port) {
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string::npos ||
        (value = static_cast<std::uint32_t>(std::stoul(port_text))) > 65535) {
      *error =
          "--listen " + text + ": the port must be a number from 0 to 65535";
      return false;
    }
  }
  *address = host;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace tarvo::tools
