#include "tools/service/listener.h"

#include <sys/socket.h>

#include "tools/service/connection.h"
#include "tools/service/service.h"

namespace tarvo::tools {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// How long accepting pauses when the process is out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Connections being refused at once, at most; past it a connection is closed
// without its 503, so that refusing cannot itself use up the descriptors kept
// back for it (see DescriptorReserve()).
constexpr std::size_t kMaxRefusing = 32;

}  // namespace

Listener::Listener(Loop* loop)
    : loop_(loop), shared_(loop->shared), acceptor_(loop->io), pause_(loop->io) {}

bool Listener::Open(const tcp::endpoint& endpoint, bool shared_port, std::string* error) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // IPv6 only, so that an IPv4 listener beside it can take the IPv4 side.
  if (!ec && endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && shared_port) acceptor_.set_option(ReusePort(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = ec.message();
    error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
  return true;
}

std::uint16_t Listener::port() const {
  error_code ec;
  const tcp::endpoint e = acceptor_.local_endpoint(ec);
  return ec ? 0 : e.port();
}

void Listener::Close() {
  error_code ec;
  acceptor_.close(ec);
  pause_.cancel();
}

void Listener::Drain() {
  if (acceptor_.is_open()) {
    error_code ec;
    acceptor_.non_blocking(true, ec);
    // Bounded: the backlog holds at most this many anyway.
    for (int i = 0; !ec && i < asio::socket_base::max_listen_connections; ++i) {
      tcp::socket socket(loop_->io);
      acceptor_.accept(socket, ec);
      if (!ec) Admit(std::move(socket));
    }
  }
  Close();
}

void Listener::Accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (shared_->stopping.load() || ec == asio::error::operation_aborted) return;
    if (!ec) {
      Admit(std::move(socket));
      Accept();
      return;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Accepting again at once would fail again at once: pause, and keep
      // serving the connections already open.
      shared_->LogLimit(kLimitDescriptors, "accept: " + ec.message() + "; pausing " +
                                               std::to_string(kAcceptPause.count()) + " ms");
      pause_.expires_after(kAcceptPause);
      pause_.async_wait([this](const error_code& wait_ec) {
        if (!wait_ec && !shared_->stopping.load()) Accept();
      });
      return;
    }
    Accept();  // a connection that failed before it was accepted concerns only itself
  });
}

void Listener::Admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  const std::uint64_t id = shared_->next_id.fetch_add(1, std::memory_order_relaxed);
  auto slot = std::make_shared<Slot>(ClientAddressKey(remote.address()));
  std::size_t count = 0;
  const ConnectionSlots::Admission admission = shared_->slots.Admit(slot, &count);
  if (admission != ConnectionSlots::Admission::kAdmitted &&
      shared_->refusing.load(std::memory_order_relaxed) >= kMaxRefusing) {
    return;  // the socket closes unanswered
  }
  shared_->open.fetch_add(1, std::memory_order_relaxed);
  auto connection = std::make_shared<Connection>(loop_, std::move(socket), id);
  loop_->connections.emplace(id, connection);
  const std::string who = EndpointText(remote) + " conn=" + std::to_string(id);
  switch (admission) {
    case ConnectionSlots::Admission::kAdmitted:
      connection->Start(std::move(slot));
      break;
    case ConnectionSlots::Admission::kTooMany:
      shared_->LogLimit(kLimitConnections, who + " http 503: " + std::to_string(count) +
                                               " connections open (--max-connections); closing");
      connection->Refuse(503);
      break;
    case ConnectionSlots::Admission::kTooManyFromAddress:
      shared_->LogLimit(kLimitPerAddress, who + " http 503: " + std::to_string(count) +
                                              " connections open from " + slot->address +
                                              " (--max-connections-per-address); closing");
      connection->Refuse(503);
      break;
  }
}

}  // namespace tarvo::tools
