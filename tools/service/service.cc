#include "tools/service/service.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <cctype>
#include <climits>
#include <ctime>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "http/request.h"
#include "http/response.h"
#include "tools/service/echo_texts.h"
#include "tools/service/responder.h"

namespace tarvo::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};

std::string Endpoint(const tcp::endpoint& e) {
  const auto a = e.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
         std::to_string(e.port());
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      now.time_since_epoch()) %
                  1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];  // room for any int the compiler imagines in each field
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(ms.count()));
  return text;
}

bool IsClose(const kelo::http::request& head) {
  const auto it = head.fields.find("Connection");
  if (it == head.fields.end()) return false;
  std::string value = it->second;
  for (char& c : value)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.find("close") != std::string::npos;
}

std::string ResponseHead(std::int32_t status, std::size_t body_len,
                         bool close) {
  kelo::http::response r;
  r.status = status;
  if (body_len > 0) {
    r.set_content_type("application/octet-stream");
    r.set_content_length(static_cast<std::int64_t>(body_len));
  } else {
    r.fields["Content-Length"] =
        "0";  // set_content_length(0) would drop the field
  }
  r.fields["Connection"] = close ? "close" : "Keep-Alive";
  std::string text;
  r.append_to(text);
  return text;
}

}  // namespace

class Service::Impl {
 public:
  class Connection;

  explicit Impl(ServiceOptions options)
      : options_(std::move(options)),
        echo_texts_(options_.echo_lifetime, options_.born_stale_echo_texts),
        responder_(options_.catalog, options_.key, &echo_texts_),
        acceptor_(io_),
        accept_pause_(io_),
        signals_(io_) {}

  bool Listen(std::string* error);
  void Accept();
  void Admit(tcp::socket socket);
  void DoStop();
  void Log(const std::string& line) {
    if (options_.log == nullptr) return;
    *options_.log << UtcNow() << ' ' << line << '\n';
    options_.log->flush();
  }
  // Logs a limit that triggered, at most once a second per kind of limit, so
  // that an attack cannot turn the log into a second flood; the next line says
  // how many were left out.
  void LogLimit(std::size_t which, const std::string& line);

  // The event loop comes first, so that it is destroyed last: every handler it
  // still holds refers to the members below.
  asio::io_context io_;
  ServiceOptions options_;
  EchoTexts echo_texts_;
  Responder responder_;
  tcp::acceptor acceptor_;
  asio::steady_timer accept_pause_;
  asio::signal_set signals_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::atomic<std::size_t> open_count_{0};  // connections_.size(), for any thread
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;

  // Admitted connections (refused ones are not counted), in total and per
  // client address.
  std::size_t admitted_ = 0;
  std::unordered_map<std::string, std::size_t> per_address_;
  // Request bytes every admitted body may still take, summed: each body's
  // Content-Length from its head until its reply has gone out.
  std::uint64_t reserved_bytes_ = 0;

  // Every read goes through this one buffer (the loop has one thread), so an
  // idle connection holds no read buffer of its own.
  std::array<char, 65536> read_buffer_{};

  struct LimitLog {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t left_out = 0;
  };
  std::array<LimitLog, 6> limit_logs_{};
};

namespace {
// The kinds of limit, for LogLimit().
enum : std::size_t {
  kLimitHeadTime,
  kLimitBodyTime,
  kLimitConnections,
  kLimitPerAddress,
  kLimitBuffered,
  kLimitDescriptors,
};

// Bodies up to this size are always admitted: a call of the library's usual
// size must get through while large bodies fill the budget.
constexpr std::uint64_t kUnbudgetedBodyBytes = 64 * 1024;
// Heads up to this size cost nothing of the budget (the library's are under 200
// bytes); a larger one is held twice, as bytes and parsed, and is charged so.
constexpr std::size_t kUnbudgetedHeadBytes = 16 * 1024;
// A head may hold this many fields; each costs a parsed copy for as long as the
// head is read.
constexpr std::size_t kMaxRequestFields = 100;
// How much a read takes while no body is being read.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// The head parser is fed at most this much at a time (see HandleBuffered()).
constexpr std::size_t kParseSliceBytes = 1024;
// What a lingering connection may still send before it is closed anyway.
constexpr std::size_t kLingerDropBytes = 64 * 1024;
// A connection whose earlier answers still wait in the kernel beyond this many
// bytes gets no further answer until they drain (checked every
// kUnreadRecheck): a client that keeps sending requests and never reads the
// answers would otherwise have the service fill the kernel's buffers for it,
// megabytes per connection, and take the loop from every other client.
constexpr int kMaxUnreadAnswerBytes = 16 * 1024;
constexpr std::chrono::milliseconds kUnreadRecheck{50};
// How long a connection that gets an error response may still send (its bytes
// are read and dropped) before it is closed: closing with unread bytes would
// reset the connection and could destroy the response before the peer reads it.
constexpr std::chrono::seconds kLingerLimit{2};
}  // namespace

void Service::Impl::LogLimit(std::size_t which, const std::string& line) {
  if (options_.log == nullptr) return;
  LimitLog& l = limit_logs_[which];
  const auto now = std::chrono::steady_clock::now();
  if (l.last != std::chrono::steady_clock::time_point{} &&
      now - l.last < std::chrono::seconds(1)) {
    ++l.left_out;
    return;
  }
  l.last = now;
  Log(line + (l.left_out > 0 ? " (" + std::to_string(l.left_out) +
                                   " more like it not logged)"
                             : std::string()));
  l.left_out = 0;
}

class Service::Impl::Connection
    : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl* service, tcp::socket socket, std::uint64_t id,
             std::string address)
      : service_(service),
        socket_(std::move(socket)),
        timer_(service->io_),
        recheck_(service->io_),
        id_(id),
        address_(std::move(address)) {
    error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    prefix_ = (ec ? std::string("?") : Endpoint(remote)) +
              " conn=" + std::to_string(id);
    socket_.non_blocking(true, ec);
  }

  // Serves requests; counted against the connection limits until it closes.
  void Start() {
    admitted_ = true;
    ++service_->admitted_;
    ++service_->per_address_[address_];
    head_.reset();
    WaitForRequest();
  }

  // Answers `status` without reading a request, then closes.
  void Refuse(std::int32_t status) {
    Send(ResponseHead(status, 0, true), true);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    timer_.cancel();
    recheck_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    Unreserve();
    if (admitted_) {
      --service_->admitted_;
      const auto it = service_->per_address_.find(address_);
      if (it != service_->per_address_.end() && --it->second == 0)
        service_->per_address_.erase(it);
    }
    service_->connections_.erase(id_);
    service_->open_count_.store(service_->connections_.size(),
                                std::memory_order_relaxed);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One deadline at a time, for what the connection is doing: waiting for a
  // request (the idle limit), reading a head or a body (their time limits),
  // sending (the idle limit: a peer that takes none of our bytes for that long
  // is gone), lingering after an error response.
  void ArmDeadline(Clock::time_point at, std::size_t limit,
                   std::string why) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), limit,
                       why = std::move(why)](const error_code& ec) {
      if (ec || self->closed_) return;
      if (!why.empty())
        self->service_->LogLimit(limit, self->prefix_ + " " + why + "; closing");
      self->Close();
    });
  }

  void WaitForRequest() {
    in_head_ = false;
    ArmDeadline(Clock::now() + service_->options_.idle_limit, 0, "");
    WaitRead();
  }

  // The head must be whole within the head limit of its first byte, however
  // slowly it trickles in.
  void StartHead() {
    in_head_ = true;
    ArmDeadline(Clock::now() + service_->options_.head_timeout, kLimitHeadTime,
                "request head not complete within " +
                    std::to_string(service_->options_.head_timeout.count()) +
                    " s");
  }

  // The body must be whole within the body limit of the head's end, extended
  // by one second for every `body_min_rate` bytes that have arrived: a slow
  // but steady sender gets through, a trickle does not.
  void ArmBodyDeadline() {
    const std::uint64_t rate = service_->options_.body_min_rate_bytes_per_s;
    const std::uint64_t received = in_.size() - head_len_;
    const auto earned = std::chrono::milliseconds(
        rate == 0 ? 0 : received * 1000 / rate);
    ArmDeadline(body_start_ + service_->options_.body_timeout + earned,
                kLimitBodyTime,
                "request body too slow: " + std::to_string(received) + " of " +
                    std::to_string(body_len_) + " bytes");
  }

  void WaitRead() {
    if (closed_) return;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) {
                         if (ec || self->closed_) {
                           self->Close();
                           return;
                         }
                         self->ReadReady();
                       });
  }

  void ReadReady() {
    auto& buffer = service_->read_buffer_;
    // Between bodies, reads are smaller: what a connection reads ahead stays in
    // its own buffer until its turn, and heads are small.
    const std::size_t want = head_complete_ ? buffer.size() : kHeadReadBytes;
    error_code ec;
    const std::size_t n =
        socket_.read_some(asio::buffer(buffer.data(), want), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again)
      return WaitRead();
    if (ec) return Close();
    if (lingering_) {  // dropped: the answer has been given
      dropped_ += n;
      return dropped_ > kLingerDropBytes ? Close() : WaitRead();
    }
    if (!in_head_ && !head_complete_) StartHead();
    in_.append(buffer.data(), n);
    HandleBuffered();
  }

  // Parses what arrived since the last call (never a byte twice), answers the
  // request at the front of the buffer once it is whole, else reads more.
  void HandleBuffered() {
    while (!head_complete_) {
      // At most one byte past the largest head is fed, to tell "too large";
      // in slices, so that a head of too many fields stops soon after the
      // limit instead of being parsed whole.
      const std::size_t room = kMaxRequestHeadBytes + 1 - parsed_;
      const std::size_t fresh = in_.size() - parsed_;
      std::size_t feed = fresh < room ? fresh : room;
      if (feed > kParseSliceBytes) feed = kParseSliceBytes;
      const std::int32_t h =
          head_.parse(in_.data() + parsed_, static_cast<std::int32_t>(feed));
      if (h < 0) return Fail(400, "malformed request head");
      if (head_.fields.size() > kMaxRequestFields) {
        return Fail(431, "request head of more than " +
                             std::to_string(kMaxRequestFields) + " fields");
      }
      if (h > 0) {
        head_len_ = parsed_ + static_cast<std::size_t>(h);
      } else if (head_.is_complete()) {
        // The head ended exactly where the earlier bytes did; none of the new
        // bytes belong to it.
        head_len_ = parsed_;
      } else {
        parsed_ += feed;
        if (parsed_ > kMaxRequestHeadBytes)
          return Fail(400, "request head too large");
        if (parsed_ < in_.size()) continue;
        if (!ReserveForHead()) return;
        return WaitRead();
      }
      head_complete_ = true;
      if (!AdmitBody()) return;
    }
    if (in_.size() - head_len_ < body_len_) {
      ArmBodyDeadline();
      return WaitRead();
    }
    if (UnreadAnswerBytes() > kMaxUnreadAnswerBytes) {
      // The request is whole: from now on the peer is only slow to read,
      // which the idle limit bounds as it bounds a stuck send.
      if (!waiting_for_reader_) {
        waiting_for_reader_ = true;
        ArmDeadline(Clock::now() + service_->options_.idle_limit, 0, "");
      }
      recheck_.expires_after(kUnreadRecheck);
      recheck_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec && !self->closed_) self->HandleBuffered();
      });
      return;
    }
    waiting_for_reader_ = false;

    const Exchange x = service_->responder_.Answer(
        reinterpret_cast<const std::uint8_t*>(in_.data() + head_len_),
        body_len_, EchoTexts::Clock::now());
    const bool close = IsClose(head_);
    in_.erase(0, head_len_ + body_len_);
    // A large request's room goes back once it is answered.
    if (in_.capacity() > 2 * service_->read_buffer_.size()) in_.shrink_to_fit();
    NextHead();
    if (!x.packet_ok) return Fail(400, x.detail);
    service_->Log(prefix_ + " command=" + std::to_string(x.command) +
                  " seq=" + std::to_string(x.sequence) +
                  " body_type=" + std::to_string(x.body_type) +
                  " status=" + std::to_string(x.status) + " " + x.detail +
                  " machine=" + x.machine_id + " os_bits=" + std::to_string(x.os_bits));
    Send(ResponseHead(200, x.reply.size(), close) + x.reply, close);
  }

  // Bytes of earlier answers the peer has not taken yet.
  int UnreadAnswerBytes() {
    int queued = 0;
    if (ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
  }

  // Charges a large head in progress to the budget; false when it answered 503
  // instead.
  bool ReserveForHead() {
    if (in_.size() <= kUnbudgetedHeadBytes) return true;
    const std::uint64_t want = 2 * static_cast<std::uint64_t>(in_.size());
    if (want <= reserved_) return true;
    if (service_->reserved_bytes_ - reserved_ + want >
        service_->options_.max_buffered_bytes) {
      RefuseOverBudget("request head of " + std::to_string(in_.size()) +
                       " bytes");
      return false;
    }
    service_->reserved_bytes_ += want - reserved_;
    reserved_ = want;
    return true;
  }

  void RefuseOverBudget(const std::string& what) {
    service_->LogLimit(
        kLimitBuffered,
        prefix_ + " http 503: " + what +
            " would pass the buffered-bytes budget of " +
            std::to_string(service_->options_.max_buffered_bytes) +
            " (--max-buffered-bytes); closing");
    FailQuietly(503);
  }

  // Checks the complete head and takes room for its body from the budget.
  // False when it answered with an error instead.
  bool AdmitBody() {
    if (head_.method != "POST") {
      Fail(405, "method " + LogText(head_.method) + " is not POST");
      return false;
    }
    const std::int64_t length = head_.content_length();
    if (length < 0) {
      Fail(411, "request without Content-Length");
      return false;
    }
    if (length > kMaxRequestBodyBytes) {
      Fail(413, "request body of " + std::to_string(length) +
                    " bytes is too large");
      return false;
    }
    body_len_ = static_cast<std::size_t>(length);
    // What the head took is given back; the whole request is charged instead.
    Unreserve();
    const std::uint64_t want = head_len_ + body_len_;
    if (body_len_ > kUnbudgetedBodyBytes &&
        service_->reserved_bytes_ + want >
            service_->options_.max_buffered_bytes) {
      RefuseOverBudget("request body of " + std::to_string(body_len_) +
                       " bytes");
      return false;
    }
    reserved_ = want;
    service_->reserved_bytes_ += reserved_;
    // Exactly the room the request needs, instead of a doubling string's.
    if (in_.capacity() < head_len_ + body_len_) in_.reserve(head_len_ + body_len_);
    body_start_ = Clock::now();
    return true;
  }

  void Unreserve() {
    service_->reserved_bytes_ -= reserved_;
    reserved_ = 0;
  }

  void NextHead() {
    head_.reset();
    head_complete_ = false;
    in_head_ = false;
    parsed_ = 0;
    head_len_ = 0;
    body_len_ = 0;
  }

  void Fail(std::int32_t status, const std::string& why) {
    service_->Log(prefix_ + " http " + std::to_string(status) + ": " + why +
                  "; closing");
    FailQuietly(status);
  }

  void FailQuietly(std::int32_t status) {
    in_.clear();
    in_.shrink_to_fit();
    Unreserve();
    Send(ResponseHead(status, 0, true), true);
  }

  void Send(std::string bytes, bool close_after) {
    out_ = std::move(bytes);
    in_head_ = true;  // no head deadline while sending
    ArmDeadline(Clock::now() + service_->options_.idle_limit, 0, "");
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), close_after](
                          const error_code& ec, std::size_t) {
                        self->out_.clear();
                        self->out_.shrink_to_fit();
                        self->Unreserve();
                        if (ec || self->closed_) {
                          self->Close();
                          return;
                        }
                        if (close_after) return self->Linger();
                        if (self->in_.empty()) return self->WaitForRequest();
                        self->StartHead();
                        self->HandleBuffered();
                      });
  }

  // After an error response: no more is sent, what the peer still sends is
  // dropped until it closes or the linger limit ends.
  void Linger() {
    lingering_ = true;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    ArmDeadline(Clock::now() + kLingerLimit, 0, "");
    WaitRead();
  }

  Impl* service_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer recheck_;  // waits for unread answers to drain
  std::uint64_t id_;
  std::string address_;
  std::string prefix_;
  bool admitted_ = false;
  std::string in_;
  std::string out_;
  kelo::http::request head_;
  bool in_head_ = false;        // a deadline for the head (or a send) is armed
  bool head_complete_ = false;  // head_ holds the complete head of in_
  std::size_t parsed_ = 0;      // bytes of in_ already fed to head_
  std::size_t head_len_ = 0;
  std::size_t body_len_ = 0;
  Clock::time_point body_start_{};
  std::uint64_t reserved_ = 0;  // this connection's share of reserved_bytes_
  bool waiting_for_reader_ = false;  // an answer waits for earlier ones to drain
  bool lingering_ = false;
  std::size_t dropped_ = 0;  // bytes read and dropped while lingering
  bool closed_ = false;
};

bool Service::Impl::Listen(std::string* error) {
  const std::string where =
      options_.address + ":" + std::to_string(options_.port);
  error_code ec;
  const asio::ip::address address =
      asio::ip::make_address(options_.address, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": not an IP address";
    return false;
  }
  const tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + where + ": " + ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  return true;
}

void Service::Impl::Accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (!ec) {
      Admit(std::move(socket));
      Accept();
      return;
    }
    if (ec == asio::error::no_descriptors ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      // Accepting again at once would fail again at once: pause, and keep
      // serving the connections already open.
      LogLimit(kLimitDescriptors, "accept: " + ec.message() + "; pausing " +
                                      std::to_string(kAcceptPause.count()) +
                                      " ms");
      accept_pause_.expires_after(kAcceptPause);
      accept_pause_.async_wait([this](const error_code& wait_ec) {
        if (!wait_ec && !stopping_) Accept();
      });
      return;
    }
    Accept();  // a connection that failed before it was accepted concerns only
               // itself
  });
}

void Service::Impl::Admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  std::string address = remote.address().to_string();
  const std::uint64_t id = next_id_++;
  auto connection = std::make_shared<Connection>(this, std::move(socket), id,
                                                 address);
  connections_.emplace(id, connection);
  open_count_.store(connections_.size(), std::memory_order_relaxed);
  const auto it = per_address_.find(address);
  const std::size_t from_address = it == per_address_.end() ? 0 : it->second;
  if (admitted_ >= options_.max_connections) {
    LogLimit(kLimitConnections,
             Endpoint(remote) + " conn=" + std::to_string(id) +
                 " http 503: " + std::to_string(admitted_) +
                 " connections open (--max-connections); closing");
    connection->Refuse(503);
  } else if (from_address >= options_.max_connections_per_address) {
    LogLimit(kLimitPerAddress,
             Endpoint(remote) + " conn=" + std::to_string(id) +
                 " http 503: " + std::to_string(from_address) +
                 " connections open from " + address +
                 " (--max-connections-per-address); closing");
    connection->Refuse(503);
  } else {
    connection->Start();
  }
}

void Service::Impl::DoStop() {
  if (stopping_) return;
  stopping_ = true;
  error_code ec;
  acceptor_.close(ec);
  accept_pause_.cancel();
  signals_.cancel(ec);
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& entry : connections_) {
    if (auto c = entry.second.lock()) open.push_back(std::move(c));
  }
  for (auto& c : open) c->Close();
  connections_.clear();
  open_count_.store(0, std::memory_order_relaxed);
}

Service::Service(ServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() = default;

bool Service::Listen(std::string* error) { return impl_->Listen(error); }

std::uint16_t Service::port() const {
  error_code ec;
  const tcp::endpoint e = impl_->acceptor_.local_endpoint(ec);
  return ec ? 0 : e.port();
}

void Service::StopOnSignals() {
  impl_->signals_.add(SIGINT);
  impl_->signals_.add(SIGTERM);
  impl_->signals_.async_wait([impl = impl_.get()](const error_code& ec, int) {
    if (!ec) impl->DoStop();
  });
}

void Service::Run() {
  impl_->Accept();
  impl_->io_.run();
}

void Service::Stop() {
  asio::post(impl_->io_, [impl = impl_.get()] { impl->DoStop(); });
}

std::size_t Service::open_connections() const {
  return impl_->open_count_.load(std::memory_order_relaxed);
}

bool ReadKeyFile(const std::string& path, EnvelopeKey* key,
                 std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open key file " + path;
    return false;
  }
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::size_t begin = 0;
  std::size_t end = text.size();
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  while (begin < end && blank(text[begin])) ++begin;
  while (end > begin && blank(text[end - 1])) --end;
  // The key's digits are never echoed in a message.
  if (end - begin != 32) {
    *error = "key file " + path + ": expected 32 hexadecimal digits, found " +
             std::to_string(end - begin) + " characters";
    return false;
  }
  EnvelopeKey parsed{};
  for (std::size_t i = 0; i < 32; ++i) {
    const char c = text[begin + i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      *error = "key file " + path + ": character " + std::to_string(i + 1) +
               " is not a hexadecimal digit";
      return false;
    }
    parsed.bytes[i / 2] = static_cast<std::uint8_t>(parsed.bytes[i / 2] |
                                                    (i % 2 == 0 ? v << 4 : v));
  }
  *key = parsed;
  return true;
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
