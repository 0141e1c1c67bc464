// tarvo-service's network side: a Boost.Asio event loop on one thread that
// accepts any number of keep-alive connections and answers every HTTP POST with
// exactly one response whose body is the reply packet (responder.h).
//
// Per connection, requests are read and answered in order; bytes of the next
// request that arrive early wait in the connection's buffer. A request head
// that is malformed, is not a POST, lacks Content-Length, is too large or has
// too many fields, and
// a body that is not a request packet, get an HTTP error response and the
// connection is closed; the service itself carries on. A connection idle (or
// stuck sending) for the idle limit is closed. When the process runs out of
// descriptors, accepting pauses briefly instead of spinning.
//
// Each request head is parsed as its bytes arrive, each byte once. Budgets keep
// one client from taking what the others need (see ServiceOptions): time limits
// for a head and a body however slowly they trickle, caps on connections in
// total and per client address, and a budget of buffered request bytes; each
// answers with 503 or closes, and is logged when it triggers.
//
// Thread safety: Run() on one thread; Stop() from any thread or a signal
// handler set up by the caller through the loop (see StopOnSignals()).
#ifndef TARVO_TOOLS_SERVICE_SERVICE_H_
#define TARVO_TOOLS_SERVICE_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "tools/service/catalog.h"
#include "wire/envelope.h"

namespace tarvo::tools {

// The largest request body the service reads: the library never sends a larger
// one.
inline constexpr std::int64_t kMaxRequestBodyBytes = 2098652;
// The largest request head; the library's heads are under 200 bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;

struct ServiceOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 80;
  EnvelopeKey key{};
  Catalog catalog;
  std::ostream* log = nullptr;  // one line per request when set
  // A connection waiting for a request, or stuck sending, this long is closed.
  std::chrono::seconds idle_limit{600};
  // A request head must be whole this long after its first byte.
  std::chrono::seconds head_timeout{10};
  // A body must be whole this long after its head, plus one second for every
  // `body_min_rate_bytes_per_s` bytes of it that have arrived (0: no extension).
  std::chrono::seconds body_timeout{10};
  std::uint32_t body_min_rate_bytes_per_s = 1024;
  // Connections past these are answered 503 and closed.
  std::size_t max_connections = 16384;
  std::size_t max_connections_per_address = 1024;
  // Request bodies larger than 64 KiB, and heads past 16 KiB, are refused
  // with 503 while the requests being read or answered already hold this many
  // bytes.
  std::uint64_t max_buffered_bytes = 256u * 1024 * 1024;
  std::chrono::seconds echo_lifetime{600};
  std::uint32_t born_stale_echo_texts = 0;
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

  // Makes SIGINT and SIGTERM stop the service. Call after Listen(), before
  // Run().
  void StopOnSignals();

  // Serves until Stop() (or a signal from StopOnSignals()); every connection is
  // closed when it returns.
  void Run();

  // Stops accepting, closes every connection and makes Run() return.
  // Thread-safe.
  void Stop();

  // Connections open right now. Thread-safe.
  std::size_t open_connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a key file: 32 hexadecimal digits (byte 0 first), optionally surrounded
// by blanks and line ends. False with a message in *error.
bool ReadKeyFile(const std::string& path, EnvelopeKey* key, std::string* error);

// Parses "address[:port]" (IPv4 dotted form, or "[v6]:port"); the port defaults
// to
// 80. False with a message in *error.
bool ParseListenAddress(const std::string& text, std::string* address,
                        std::uint16_t* port, std::string* error);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_SERVICE_H_
