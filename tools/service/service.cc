#include "tools/service/service.h"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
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
  void DoStop();
  void Log(const std::string& line) {
    if (options_.log == nullptr) return;
    *options_.log << UtcNow() << ' ' << line << '\n';
    options_.log->flush();
  }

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
};

class Service::Impl::Connection
    : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl* service, tcp::socket socket, std::uint64_t id)
      : service_(service),
        socket_(std::move(socket)),
        timer_(service->io_),
        id_(id) {
    error_code ec;
    const tcp::endpoint remote = socket_.remote_endpoint(ec);
    prefix_ = (ec ? std::string("?") : Endpoint(remote)) +
              " conn=" + std::to_string(id);
  }

  void Start() { Read(); }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    service_->connections_.erase(id_);
    service_->open_count_.store(service_->connections_.size(),
                                std::memory_order_relaxed);
  }

 private:
  // Arms the idle limit: a peer that neither sends nor takes our bytes for that
  // long loses its connection, so that dead peers cannot pile up.
  void ArmTimer() {
    timer_.expires_after(service_->options_.idle_limit);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Close();
    });
  }

  void Read() {
    if (closed_) return;
    ArmTimer();
    socket_.async_read_some(
        asio::buffer(chunk_),
        [self = shared_from_this()](const error_code& ec, std::size_t n) {
          if (ec || self->closed_) {
            self->Close();
            return;
          }
          self->in_.append(self->chunk_.data(), n);
          self->HandleBuffered();
        });
  }

  // Answers the request at the front of the buffer once it is whole, else reads
  // more.
  void HandleBuffered() {
    kelo::http::request head;
    head.reset();
    // Parsing from the first byte each time is bounded: the head is at most
    // kMaxRequestHeadBytes, and the parser stops where the head ends.
    const std::size_t scan = in_.size() < kMaxRequestHeadBytes + 1
                                 ? in_.size()
                                 : kMaxRequestHeadBytes + 1;
    const std::int32_t h =
        head.parse(in_.data(), static_cast<std::int32_t>(scan));
    if (h < 0) return Fail(400, "malformed request head");
    if (h == 0) {
      if (in_.size() > kMaxRequestHeadBytes)
        return Fail(400, "request head too large");
      return Read();
    }
    if (head.method != "POST")
      return Fail(405, "method " + LogText(head.method) + " is not POST");
    const std::int64_t length = head.content_length();
    if (length < 0) return Fail(411, "request without Content-Length");
    if (length > kMaxRequestBodyBytes) {
      return Fail(413, "request body of " + std::to_string(length) +
                           " bytes is too large");
    }
    const auto head_len = static_cast<std::size_t>(h);
    const auto body_len = static_cast<std::size_t>(length);
    if (in_.size() - head_len < body_len) return Read();

    const Exchange x = service_->responder_.Answer(
        reinterpret_cast<const std::uint8_t*>(in_.data() + head_len), body_len,
        EchoTexts::Clock::now());
    const bool close = IsClose(head);
    in_.erase(0, head_len + body_len);
    if (!x.packet_ok) return Fail(400, x.detail);
    service_->Log(prefix_ + " command=" + std::to_string(x.command) +
                  " seq=" + std::to_string(x.sequence) +
                  " body_type=" + std::to_string(x.body_type) +
                  " status=" + std::to_string(x.status) + " " + x.detail);
    Send(ResponseHead(200, x.reply.size(), close) + x.reply, close);
  }

  void Fail(std::int32_t status, const std::string& why) {
    service_->Log(prefix_ + " http " + std::to_string(status) + ": " + why +
                  "; closing");
    in_.clear();
    Send(ResponseHead(status, 0, true), true);
  }

  void Send(std::string bytes, bool close_after) {
    out_ = std::move(bytes);
    ArmTimer();
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this(), close_after](
                          const error_code& ec, std::size_t) {
                        if (ec || close_after || self->closed_) {
                          self->Close();
                          return;
                        }
                        self->HandleBuffered();
                      });
  }

  Impl* service_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t id_;
  std::string prefix_;
  std::array<char, 16384> chunk_{};
  std::string in_;
  std::string out_;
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
      const std::uint64_t id = next_id_++;
      auto connection =
          std::make_shared<Connection>(this, std::move(socket), id);
      connections_.emplace(id, connection);
      open_count_.store(connections_.size(), std::memory_order_relaxed);
      connection->Start();
      Accept();
      return;
    }
    if (ec == asio::error::no_descriptors ||
        ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      Log("accept: " + ec.message() + "; pausing");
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
