#include "tools/service/connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>

namespace tarvo::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How much a read takes while no body is being read.
constexpr std::size_t kHeadReadBytes = 16 * 1024;
// The smallest buffer a connection grows to once a request begins.
constexpr std::size_t kFirstBufferBytes = 1024;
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
// Requests with bodies larger than this are answered on the shared workers: an
// echo of a megabyte takes milliseconds of ciphering, which would hold up every
// other connection of the loop.
constexpr std::size_t kOffLoopBodyBytes = 64 * 1024;

// A body that does not fit the budget waits this long, this many times, for
// room before it is refused.
constexpr std::chrono::milliseconds kBudgetWait{20};
constexpr int kBudgetWaits = 10;
// How often each loop looks for connections past their deadline: a limit
// holds to within this.
constexpr std::chrono::milliseconds kSweepPeriod{200};

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// What a string's buffer takes from the heap: nothing while its text fits in the
// string itself. Charging the inline room too made a request that exactly fills
// the budget 15 bytes too large.
std::size_t HeapBytes(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() : 0;
}

std::string StatusHead(int status, std::size_t body_len, bool close,
                       const char* type = "application/octet-stream") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
  text += close ? "Connection: close\r\n" : "Connection: Keep-Alive\r\n";
  text += "Content-Length: " + std::to_string(body_len) + "\r\n";
  if (body_len > 0) text += std::string("Content-Type: ") + type + "\r\n";
  text += "\r\n";
  return text;
}

}  // namespace

Connection::Connection(Loop* loop, tcp::socket socket, std::uint64_t id)
    : loop_(loop),
      shared_(loop->shared),
      socket_(std::move(socket)),
      recheck_(loop->io),
      id_(id),
      share_(&loop->shared->budget) {
  error_code ec;
  const tcp::endpoint remote = socket_.remote_endpoint(ec);
  prefix_ = (ec ? std::string("?") : EndpointText(remote)) + " conn=" + std::to_string(id);
  socket_.non_blocking(true, ec);
}

Connection::~Connection() = default;

void Connection::Start(std::shared_ptr<Slot> slot) {
  slot_ = std::move(slot);
  // Eviction may come from another loop's thread: it posts to this one.
  slot_->evict = [weak = std::weak_ptr<Connection>(shared_from_this()), io = &loop_->io] {
    asio::post(*io, [weak] {
      if (auto c = weak.lock()) c->Evict();
    });
  };
  WaitForRequest(true);
}

void Connection::Refuse(int status) {
  refusing_ = true;
  shared_->refusing.fetch_add(1, std::memory_order_relaxed);
  Send(StatusHead(status, 0, true), true);
}

void Connection::Evict() {
  if (closed_) return;
  if (slot_ && slot_->evicted_slow) {
    shared_->LogLimit(kLimitSlowEvicted,
                      prefix_ +
                          " slow incomplete request closed to make room for a new connection "
                          "(--max-connections)");
  } else if (idle_) {
    shared_->LogLimit(kLimitEvicted, prefix_ +
                                         " idle connection closed to make room for a new one "
                                         "(--max-connections)");
  } else {
    shared_->LogLimit(kLimitShed, prefix_ +
                                      " stalled partial request closed to make room in the "
                                      "buffered-bytes budget (--max-buffered-bytes)");
  }
  Close();
}

void Connection::Drain() {
  if (closed_ || refusing_ || lingering_ || !idle_) return;
  WaitDuringDrain();
}

// A connection with nothing to read or answer, while draining.
void Connection::WaitDuringDrain() {
  if (!call_open_) return Close();
  const auto until = Clock::now() + kDrainGrace;
  if (until < deadline_) SetDeadline(until, Deadline::kQuiet);
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  recheck_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  if (slot_) shared_->slots.Release(slot_);
  if (refusing_) shared_->refusing.fetch_sub(1, std::memory_order_relaxed);
  // A worker may still be reading the request: the buffer goes with the
  // connection then.
  if (!answering_) in_ = std::string();
  share_.Set(0);
  loop_->connections.erase(id_);
  shared_->open.fetch_sub(1, std::memory_order_relaxed);
}

// One deadline at a time, for what the connection is doing: waiting for a
// request (the first-byte or the keep-alive limit), reading a head or a body
// (their time limits), sending (the idle limit: a peer that takes none of our
// bytes for that long is gone), lingering after an error response. Setting it
// costs no system call: the loop's sweep (SweepDeadlines()) finds the expired
// ones a few times a second.
void Connection::SetDeadline(Clock::time_point at, Deadline kind) {
  deadline_ = at;
  deadline_kind_ = kind;
}

void Connection::Expire() {
  if (closed_) return;
  const ServiceOptions& o = shared_->options;
  switch (deadline_kind_) {
    case Deadline::kFirstByte:
      shared_->LogLimit(kLimitFirstByte, prefix_ + " no request within " +
                                             std::to_string(o.first_byte_timeout.count()) +
                                             " s of connecting; closing");
      break;
    case Deadline::kHead:
      shared_->LogLimit(kLimitHeadTime, prefix_ + " request head not complete within " +
                                            std::to_string(o.head_timeout.count()) + " s; closing");
      break;
    case Deadline::kBody:
      shared_->LogLimit(kLimitBodyTime, prefix_ + " request body too slow: " +
                                            std::to_string(in_.size() - head_len_) + " of " +
                                            std::to_string(body_len_) + " bytes; closing");
      break;
    case Deadline::kQuiet:
      break;
  }
  Close();
}

void SweepDeadlines(Loop* loop) {
  loop->sweep.expires_after(kSweepPeriod);
  loop->sweep.async_wait([loop](const error_code& ec) {
    if (ec || loop->shared->stopping.load()) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Connection>> expired;
    for (auto& entry : loop->connections) {
      if (auto c = entry.second.lock()) {
        if (c->deadline() <= now) expired.push_back(std::move(c));
      }
    }
    for (auto& c : expired) c->Expire();
    if (&loop->io == loop->shared->log_io) loop->shared->LogRateSummary();
    SweepDeadlines(loop);
  });
}

void Connection::WaitForRequest(bool first) {
  in_head_ = false;
  idle_ = true;
  shared_->slots.Idle(slot_);
  const ServiceOptions& o = shared_->options;
  if (first) {
    SetDeadline(Clock::now() + o.first_byte_timeout, Deadline::kFirstByte);
  } else {
    SetDeadline(Clock::now() + o.keep_alive_timeout, Deadline::kQuiet);
  }
  WaitRead();
}

// The head must be whole within the head limit of its first byte, however
// slowly it trickles in.
void Connection::StartHead() {
  in_head_ = true;
  if (slot_) shared_->slots.Begin(slot_);
  request_start_ = Clock::now();
  catalog_ = shared_->catalog();
  SetDeadline(Clock::now() + shared_->options.head_timeout, Deadline::kHead);
}

// The body must be whole within the body limit of the head's end, extended by
// one second for every `body_min_rate` bytes that have arrived: a slow but
// steady sender gets through, a trickle does not.
void Connection::ArmBodyDeadline() {
  const std::uint64_t rate = shared_->options.body_min_rate_bytes_per_s;
  const std::uint64_t received = in_.size() - head_len_;
  const auto earned = std::chrono::milliseconds(rate == 0 ? 0 : received * 1000 / rate);
  SetDeadline(body_start_ + shared_->options.body_timeout + earned, Deadline::kBody);
}

void Connection::WaitRead() {
  if (closed_) return;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_) {
      self->Close();
      return;
    }
    self->ReadReady();
  });
}

void Connection::ReadReady() {
  auto& buffer = loop_->read_buffer;
  std::size_t want = kHeadReadBytes;
  if (lingering_) {
    want = buffer.size();
  } else if (head_complete_) {
    // Only the body: what follows it is read once it is answered, so that the
    // room reserved for the request is all it takes.
    want = std::min(buffer.size(), head_len_ + body_len_ - in_.size());
  }
  error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(buffer.data(), want), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitRead();
  if (ec) return Close();
  if (lingering_) {  // dropped: the answer has been given
    dropped_ += n;
    return dropped_ > kLingerDropBytes ? Close() : WaitRead();
  }
  if (idle_) {
    idle_ = false;
    // The slot may have gone to a newer connection a moment ago.
    if (!shared_->slots.Busy(slot_)) return Close();
  }
  if (!in_head_ && !head_complete_) StartHead();
  if (!Grow(in_.size() + n)) {
    return RefuseOverBudget("request head of " + std::to_string(in_.size() + n) + " bytes");
  }
  in_.append(buffer.data(), n);
  slot_->received.store(in_.size(), std::memory_order_relaxed);
  HandleBuffered();
}

// Room in the buffer for `size` bytes, charged first; false when the budget
// has none.
bool Connection::Grow(std::size_t size) {
  if (size <= in_.capacity()) return true;
  const std::size_t capacity = std::max({size, 2 * in_.capacity(), kFirstBufferBytes});
  // The first few KiB of every connection are charged even past the limit (the
  // budget's promise is the limit plus a little per connection): a call of the
  // usual size, head and body, fits in them and always gets through.
  if (capacity > kKeptBytes && !share_.TrySet(capacity + HeapBytes(out_))) return false;
  in_.reserve(capacity);
  Recharge();
  return true;
}

// The share made what the buffers hold, exactly.
void Connection::Recharge() {
  if (!closed_) share_.Set(HeapBytes(in_) + HeapBytes(out_));
}

// Between requests a connection keeps at most kKeptBytes of buffer (more only
// while bytes of the next request fill it).
void Connection::KeepSmall() {
  if (in_.capacity() <= kKeptBytes) return;
  std::string rest;
  if (!in_.empty()) {
    rest.reserve(std::max(in_.size(), kFirstBufferBytes));
    rest = in_;
  }
  in_.swap(rest);
  rest = std::string();
  Recharge();
}

// Parses what arrived since the last call, answers the request at the front of
// the buffer once it is whole, else reads more.
void Connection::HandleBuffered() {
  if (!head_complete_) {
    switch (scanner_.Scan(in_.data(), in_.size())) {
      case HeadScanner::Result::kIncomplete:
        if (!partial_ && share_.bytes() > kKeptBytes) {
          partial_ = true;
          shared_->slots.Partial(slot_, share_.bytes());
        }
        return WaitRead();
      case HeadScanner::Result::kBadLineEnd:
        return Fail(400, "a CR or LF alone in the request head");
      case HeadScanner::Result::kTooLarge:
        return Fail(400, "request head too large");
      case HeadScanner::Result::kTooManyFields:
        return Fail(431,
                    "request head of more than " + std::to_string(kMaxRequestFields) + " fields");
      case HeadScanner::Result::kComplete:
        break;
    }
    std::string why;
    const int status = ParseRequestHead(in_.data() + scanner_.start(),
                                        scanner_.head_bytes() - scanner_.start(), &head_, &why);
    if (status != 0) return Fail(status, why);
    head_len_ = scanner_.head_bytes();
    body_len_ = static_cast<std::size_t>(head_.content_length);
    if (!AdmitBody()) return;
    head_complete_ = true;
    if (head_.expect_continue && body_len_ > 0 && in_.size() == head_len_) SendContinue();
    if (closed_) return;
  }
  if (in_.size() < head_len_ + body_len_) {
    if (!partial_) {
      partial_ = true;
      shared_->slots.Partial(slot_, share_.bytes());
    }
    ArmBodyDeadline();
    return WaitRead();
  }
  if (partial_) {
    partial_ = false;
    shared_->slots.Whole(slot_);
  }
  shared_->slots.Complete(slot_);
  if (UnreadAnswerBytes() > kMaxUnreadAnswerBytes) {
    // The request is whole: from now on the peer is only slow to read, which
    // the idle limit bounds as it bounds a stuck send.
    if (!waiting_for_reader_) {
      waiting_for_reader_ = true;
      SetDeadline(Clock::now() + shared_->options.idle_limit, Deadline::kQuiet);
    }
    recheck_.expires_after(kUnreadRecheck);
    recheck_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec && !self->closed_) self->HandleBuffered();
    });
    return;
  }
  waiting_for_reader_ = false;
  if (head_.health) return AnswerHealth();
  if (!catalog_) catalog_ = shared_->catalog();
  const auto* body = reinterpret_cast<const std::uint8_t*>(in_.data() + head_len_);
  if (body_len_ <= kOffLoopBodyBytes) {
    return Answered(
        shared_->responder.Answer(*catalog_, body, body_len_, EchoTexts::Clock::now(), head_.host));
  }
  answering_ = true;
  SetDeadline(Clock::now() + shared_->options.idle_limit, Deadline::kQuiet);
  asio::post(shared_->workers, [self = shared_from_this(), body, catalog = catalog_] {
    Exchange x;
    bool ok = true;
    try {
      x = self->shared_->responder.Answer(*catalog, body, self->body_len_, EchoTexts::Clock::now(),
                                          self->head_.host);
    } catch (const std::bad_alloc&) {
      ok = false;  // answered 503 on the loop
    }
    asio::post(self->loop_->io, [self, ok, x = std::move(x)]() mutable {
      self->answering_ = false;
      if (self->closed_) {
        self->in_ = std::string();
        return;
      }
      if (!ok) return self->Fail(503, "out of memory for the answer");
      self->Answered(std::move(x));
    });
  });
}

void Connection::Answered(Exchange x) {
  catalog_.reset();
  // A hello's call goes on with its request on this connection, also while
  // draining; any other answer ends the connection then.
  call_open_ = x.packet_ok && (x.command == 0 || x.status == kStatusNewHello);
  const bool close = head_.close || (shared_->draining.load() && !call_open_);
  in_.erase(0, head_len_ + body_len_);
  NextHead();
  KeepSmall();
  if (!x.packet_ok) return Fail(400, x.detail);
  shared_->metrics.CountAnswer(x.command, x.status, x.signed_reply, Clock::now() - request_start_);
  if (shared_->logging) {
    std::string line;
    line.reserve(prefix_.size() + x.detail.size() + x.machine_id.size() + 96);
    line += prefix_;
    line += " command=";
    line += std::to_string(x.command);
    line += " seq=";
    line += std::to_string(x.sequence);
    line += " body_type=";
    line += std::to_string(x.body_type);
    line += " status=";
    line += std::to_string(x.status);
    line += ' ';
    line += x.detail;
    line += " machine=";
    line += x.machine_id;
    line += " os_bits=";
    line += std::to_string(x.os_bits);
    shared_->LogRequest(loop_, line);
  }
  std::string bytes = StatusHead(200, x.reply.size(), close);
  bytes.reserve(bytes.size() + x.reply.size());
  bytes += x.reply;
  x.reply = std::string();
  Send(std::move(bytes), close);
}

// A balancer's check: 200 while serving, 503 once draining (and the connection
// closes then). Not logged: it comes every second or so.
void Connection::AnswerHealth() {
  const bool draining = shared_->draining.load();
  const bool close = head_.close || draining;
  in_.erase(0, head_len_ + body_len_);
  NextHead();
  KeepSmall();
  call_open_ = false;
  const std::string body = draining ? "draining\n" : "serving\n";
  Send(StatusHead(draining ? 503 : 200, body.size(), close, "text/plain") + body, close);
}

// Bytes of earlier answers the peer has not taken yet.
int Connection::UnreadAnswerBytes() {
  int queued = 0;
  if (ioctl(socket_.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void Connection::RefuseOverBudget(const std::string& what) {
  shared_->LogLimit(kLimitBuffered, prefix_ + " http 503: " + what +
                                        " would pass the buffered-bytes budget of " +
                                        std::to_string(shared_->budget.limit()) +
                                        " (--max-buffered-bytes); closing");
  FailQuietly(503);
}

// Takes room for the whole request from the budget; false when it answered
// 503 instead.
bool Connection::AdmitBody() {
  const std::size_t want = head_len_ + body_len_;
  if (want > in_.capacity()) {
    // Within the first few KiB it is charged even past the limit, as Grow does: a
    // call of the usual size gets through also when its body comes after its head.
    if (want > kKeptBytes && !share_.TrySet(want + HeapBytes(out_))) {
      // The stalled partial requests that have waited longest make room, and
      // this one waits a little for it (or for answers to go out) before it
      // is refused.
      const bool could_fit = want + HeapBytes(out_) <= shared_->budget.limit();
      if (could_fit && budget_waits_ == 0) shared_->slots.ShedPartials(want, slot_);
      if (could_fit && budget_waits_ < kBudgetWaits) {
        ++budget_waits_;
        recheck_.expires_after(kBudgetWait);
        recheck_.async_wait([self = shared_from_this()](const error_code& ec) {
          if (!ec && !self->closed_) self->HandleBuffered();
        });
        return false;
      }
      budget_waits_ = 0;
      RefuseOverBudget("request body of " + std::to_string(body_len_) + " bytes");
      return false;
    }
    budget_waits_ = 0;
    // Exactly the room the request needs, instead of a doubling string's.
    try {
      in_.reserve(want);
    } catch (const std::bad_alloc&) {
      Recharge();
      Fail(503, "out of memory for a request body of " + std::to_string(body_len_) + " bytes");
      return false;
    }
    Recharge();
  }
  body_start_ = Clock::now();
  return true;
}

// "100 Continue" for a client that waits for it before its body. 25 bytes on a
// connection with nothing else unsent: a send that does not take them whole
// means a peer that reads nothing, which is closed.
void Connection::SendContinue() {
  const ssize_t n =
      ::send(socket_.native_handle(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(sizeof kContinue - 1)) Close();
}

void Connection::NextHead() {
  scanner_.Reset();
  head_ = RequestHead();
  head_complete_ = false;
  in_head_ = false;
  head_len_ = 0;
  body_len_ = 0;
}

void Connection::Fail(int status, const std::string& why) {
  shared_->LogRequest(loop_,
                      prefix_ + " http " + std::to_string(status) + ": " + why + "; closing");
  FailQuietly(status);
}

void Connection::FailQuietly(int status) {
  shared_->metrics.CountHttpError(status);
  in_ = std::string();
  NextHead();
  Send(StatusHead(status, 0, true), true);
}

void Connection::Send(std::string bytes, bool close_after) {
  out_ = std::move(bytes);
  // The answer takes the place of the request it answers, whose room has just
  // been given back: it is charged even past the limit.
  Recharge();
  in_head_ = true;  // no head deadline while sending
  SetDeadline(Clock::now() + shared_->options.idle_limit, Deadline::kQuiet);
  // Most answers fit the kernel's buffer at once: written here, they cost one
  // system call and no trip through the loop.
  error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || (!ec && n < out_.size())) {
    const std::size_t sent = ec ? 0 : n;
    asio::async_write(
        socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
        [self = shared_from_this(), close_after](const error_code& write_ec, std::size_t) {
          self->Sent(write_ec, close_after, false);
        });
    return;
  }
  Sent(ec, close_after, true);
}

void Connection::Sent(const error_code& ec, bool close_after, bool at_once) {
  out_ = std::string();
  Recharge();
  if (ec || closed_) return Close();
  if (close_after) return Linger();
  if (in_.empty()) {
    WaitForRequest(false);
    if (shared_->draining.load()) WaitDuringDrain();
    return;
  }
  StartHead();
  // Bytes of the next request are here already: handled from the loop, so that
  // a long run of pipelined requests does not nest a call per request.
  if (!at_once) return HandleBuffered();
  asio::post(loop_->io, [self = shared_from_this()] {
    if (!self->closed_) self->HandleBuffered();
  });
}

// After an error response: no more is sent, what the peer still sends is
// dropped until it closes or the linger limit ends.
void Connection::Linger() {
  lingering_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  SetDeadline(Clock::now() + kLingerLimit, Deadline::kQuiet);
  WaitRead();
}

}  // namespace tarvo::tools
