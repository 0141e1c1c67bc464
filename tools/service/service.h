// tarvo-service's network side: Boost.Asio event loops (one per thread) that
// share the listening address and accept any number of keep-alive connections,
// answering every HTTP POST with exactly one response whose body is the reply
// packet (responder.h).
//
// Per connection, requests are read and answered in order; bytes of the next
// request that arrive early wait in the connection's buffer. Request heads are
// read strictly (request_head.h): a head that is malformed, is not a POST,
// lacks Content-Length or frames its body any other way, is too large or has
// too many fields, and a body that is not a request packet, get an HTTP error
// response and the connection is closed; the service itself carries on.
//
// Budgets keep one client from taking what the others need (see
// ServiceOptions), each logged when it triggers (at most once a second per
// kind): every byte a connection holds is charged to one byte budget (503 when
// it is full); a connection must send its first byte, its head and its body
// within time limits however slowly they trickle, and may wait between requests
// for the keep-alive limit; connections are capped in total (held below the
// descriptor limit) and per client address, and at the cap the connection idle
// the longest is closed to make room. When the process runs out of descriptors
// anyway, accepting pauses briefly instead of spinning. Large answers are
// computed off the event loops, so that no request holds a loop for long.
//
// Draining (Drain(), the first SIGINT or SIGTERM): the listeners close at once
// (connections the kernel had completed are taken first), every request being
// read or answered is finished and answered with "Connection: close", a
// connection waiting after its last answer went to a request is closed, and one
// that waits for the request of a call whose hello it answered (or for its
// first request) gets a short grace. GET /health answers 503 from then on, so
// that a balancer stops sending calls. Run() returns when the last connection
// is done, or at the drain timeout with the rest cut.
//
// Reloading (ReloadCatalog(), SIGHUP): the catalog file is read again off the
// loops; a catalog with an error is refused and the old one keeps serving. A
// request answers from the catalog that served when its first byte came.
//
// Thread safety: Run() on one thread (it starts the other loops' threads);
// Stop(), Drain() and ReloadCatalog() from any thread, or from the signal
// handlers HandleSignals() sets up.
#ifndef TARVO_TOOLS_SERVICE_SERVICE_H_
#define TARVO_TOOLS_SERVICE_SERVICE_H_

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/service/catalog.h"
#include "tools/service/echo_texts.h"
#include "tools/service/request_head.h"
#include "wire/envelope.h"

namespace tarvo::tools {

struct ListenAddress {
  std::string address;  // IPv4 dotted form or IPv6 text (no brackets)
  std::uint16_t port = 80;
};

struct ServiceOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 80;
  // Further addresses to listen on besides the one above (an IPv6 one, say); the
  // limits hold for all of them together. An IPv6 listener takes IPv6 only, so that
  // "0.0.0.0" and "::" can be listened on side by side.
  std::vector<ListenAddress> more_addresses;
  EnvelopeKey key{};
  Catalog catalog;
  // The catalog's file, read again by ReloadCatalog(); empty: there is none.
  std::string catalog_path;
  std::ostream* log = nullptr;  // one line per request when set
  // The log's file, opened again by ReopenLog() (SIGHUP); empty: not a file.
  std::string log_path;
  // Request lines logged a second, at most (0: no limit); the rest are counted
  // in one line a second.
  std::uint32_t log_max_rate = 0;
  // Where lines an operator must see go besides the log (draining, reloads):
  // main prints them; none in tests.
  std::function<void(const std::string&)> notice;
  // Where GET /metrics is served (Prometheus text format); off when empty.
  std::string metrics_address;
  std::uint16_t metrics_port = 0;
  // The build's version, for the metrics.
  std::string version;
  // How long a drain may take before the connections left are cut.
  std::chrono::seconds drain_timeout{10};
  // Event loops, each on its own thread; the limits below hold for all of them
  // together.
  unsigned threads = 1;
  // A connection stuck sending this long is closed.
  std::chrono::seconds idle_limit{600};
  // A connection must send the first byte of its first request this long after
  // it was accepted.
  std::chrono::seconds first_byte_timeout{10};
  // A connection that has been answered may wait this long for its next
  // request.
  std::chrono::seconds keep_alive_timeout{75};
  // A request head must be whole this long after its first byte.
  std::chrono::seconds head_timeout{10};
  // A body must be whole this long after its head, plus one second for every
  // `body_min_rate_bytes_per_s` bytes of it that have arrived (0: no extension).
  std::chrono::seconds body_timeout{10};
  std::uint32_t body_min_rate_bytes_per_s = 1024;
  // Connections past these are answered 503 and closed, once no idle
  // connection is left to close in their place. The total is held below the
  // process's descriptor limit (see ConnectionCapForDescriptors()).
  std::size_t max_connections = 16384;
  std::size_t max_connections_per_address = 1024;
  // At the cap with no idle connection, a request incomplete this long may be
  // closed for a new connection (the slowest of the oldest few).
  std::chrono::milliseconds slow_request_age{2000};
  // Every byte the connections hold (requests being read, the room their
  // bodies take, answers not yet sent, buffers kept between requests) counts
  // against this; a request that would pass it is answered 503.
  std::uint64_t max_buffered_bytes = 256u * 1024 * 1024;
  std::chrono::seconds echo_lifetime{600};
  std::uint32_t born_stale_echo_texts = 0;
  // The key of the echo texts' MAC; instances that share it accept each
  // other's texts. None: a random key of this process.
  bool has_echo_key = false;
  EchoKey echo_key;
};

class Service {
 public:
  explicit Service(ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds and listens. False with a message in *error (e.g. "cannot listen on
  // 127.0.0.1:80: Address already in use").
  bool Listen(std::string* error);

  // The port actually bound (useful with port 0). Valid after Listen().
  std::uint16_t port() const;
  // The port metrics are served on (0: none). Valid after Listen().
  std::uint16_t metrics_port() const;
  // The port of the listening address `index` (0: `address`, then `more_addresses`).
  std::uint16_t port_of(std::size_t index) const;

  // Makes the first SIGINT or SIGTERM drain the service and the second stop it
  // at once; SIGHUP calls ReopenLog(), ReloadCatalog() and then `on_hangup`
  // (when set), on the first loop's thread. Call after Listen(), before Run().
  void HandleSignals(std::function<void()> on_hangup = {});

  // Serves until Stop() (or a signal from StopOnSignals()); every connection is
  // closed when it returns.
  void Run();

  // Stops accepting, closes every connection and makes Run() return.
  // Thread-safe.
  void Stop();

  // Begins a drain (see above); a second call stops at once. Thread-safe.
  void Drain();
  bool draining() const;

  // Reads options.catalog_path again, off the loops, and serves it once it is
  // valid; logs the outcome either way. Thread-safe.
  void ReloadCatalog();

  // Tells systemd that the service is ready (sd_notify READY=1, with a status
  // naming the catalog generation): call once Listen() has bound every address.
  // Nothing happens outside systemd (no $NOTIFY_SOCKET). A drain tells it
  // STOPPING=1, a reload RELOADING=1 and READY=1 again.
  void NotifyReady();

  // Opens options.log_path again, for a log rotated away (logrotate moves the
  // file, then sends SIGHUP); logs the outcome. Thread-safe.
  void ReopenLog();

  // The catalog serving now: 1 for the one the service started with, one more
  // for every reload that succeeded.
  std::uint64_t catalog_generation() const;
  // Reloads refused (a catalog with an error).
  std::uint64_t catalog_reload_failures() const;

  // The event loops in force: options.threads, held below what the descriptor
  // limit allows (see LoopsForDescriptors()).
  unsigned threads() const;

  // Connections open right now (admitted or being refused). Thread-safe.
  std::size_t open_connections() const;

  // The connection cap in force: max_connections, held below the descriptor
  // limit the process had when the service was made.
  std::size_t max_connections() const;

  // Bytes charged to the budget right now. Thread-safe.
  std::uint64_t buffered_bytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Descriptors the service keeps back from its connections, with `threads`
// event loops: each loop's own (poller, wake-up, timers, acceptor), the
// process's (standard streams, the log), and room to refuse connections with a
// 503 while at the cap.
std::size_t DescriptorReserve(unsigned threads);

// The connection cap for a process whose descriptor limit is
// `descriptor_limit`: `wanted`, or the limit less DescriptorReserve() when that
// is lower (at least 1). Past the limit a connection would fail without an
// answer, so the cap must fall first.
std::size_t ConnectionCapForDescriptors(std::size_t wanted, std::uint64_t descriptor_limit,
                                        unsigned threads);

// The event loops a process whose descriptor limit is `descriptor_limit` can
// run: `wanted`, or fewer, so that their reserve leaves room for a few
// connections (at least 1). Each loop costs descriptors of its own, and past
// the limit the service could not even start.
unsigned LoopsForDescriptors(unsigned wanted, std::uint64_t descriptor_limit);

// The cores this process may run on (its CPU affinity), at least 1.
unsigned UsableCores();

// Reads a key file: 32 hexadecimal digits (byte 0 first), optionally surrounded
// by blanks and line ends. False with a message in *error.
bool ReadKeyFile(const std::string& path, EnvelopeKey* key, std::string* error);

// Parses "address[:port]" (IPv4 dotted form, or "[v6]:port"); the port defaults
// to 80. False with a message in *error.
bool ParseListenAddress(const std::string& text, std::string* address,
                        std::uint16_t* port, std::string* error);

// The client address that the per-address cap counts: an IPv4 address (also one
// an IPv4-mapped IPv6 address carries) as itself, an IPv6 address by its /64, which
// one subscriber or host usually holds whole ("2001:db8:1:2::/64").
std::string ClientAddressKey(const boost::asio::ip::address& address);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_SERVICE_H_
