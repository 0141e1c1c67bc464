// What the service's end-to-end tests share: the shipped library as they call it, a
// service running on a thread of this process, tarvo-service itself as a child
// process, and a raw client for what the library never sends.
//
// Every wait here is bounded (kReadBoundMs, or the bound a function names), so that
// a service that stops answering fails the test at the wait, never hangs it. Each
// object is used from the test's own thread only, except where it says otherwise.
#ifndef TARVO_TOOLS_SERVICE_SERVICE_FIXTURE_H_
#define TARVO_TOOLS_SERVICE_SERVICE_FIXTURE_H_

#include <sys/types.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "api/host_loader.h"
#include "tools/service/catalog.h"
#include "tools/service/service.h"

namespace tarvo::tools::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every read of these tests waits at most this long.
constexpr int kReadBoundMs = 5000;

// The library under test, with connection reuse off: these tests count the
// connections the service holds, and a connection the library kept for its next call
// would be one.
const LoadedLibrary& Library();

// The sample catalog the programs ship with.
Catalog SampleCatalog();

// Options with the build's envelope key and `catalog`.
ServiceOptions WithCatalog(Catalog catalog);

// Waits (bounded) until `done` holds; false when it still does not.
bool WaitFor(const std::function<bool()>& done);

// A log that the test may read while the service's loops write it.
class SharedLog : public std::streambuf {
 public:
  std::string Text();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::mutex mutex_;
  std::string text_;
};

// A service on `ip`:80 running on a thread of its own until Stop().
class RunningService {
 public:
  RunningService(const char* ip, ServiceOptions options);
  ~RunningService() { Stop(); }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const char* ip() const { return ip_; }
  const Service& service() const { return *service_; }
  Service& mutable_service() { return *service_; }

  // Waits (bounded) until the service holds `n` connections; false when it still
  // holds another number.
  bool WaitForOpenConnections(std::size_t n) const;

  void Stop();

  // Waits (bounded by `ms`) until Run() has returned by itself.
  bool WaitUntilReturned(int ms);

  // The log so far; the loops may still be writing it.
  std::string Log() { return log_.Text(); }
  // The log once the service has stopped: every line it will ever write.
  std::string StoppedLog() {
    Stop();
    return log_.Text();
  }

 private:
  const char* ip_;
  SharedLog log_;
  std::ostream log_stream_{&log_};
  std::unique_ptr<Service> service_;
  bool ok_ = false;
  std::string error_;
  std::thread thread_;
  std::atomic<bool> returned_{false};
};

// tarvo-service itself on `ip`:80 with `args` (and one loop), its output in a file;
// killed when the test is done with it. The notify socket of whoever runs the tests
// is kept from it; `more_environment` is added to what it inherits.
class ServiceProgram {
 public:
  ServiceProgram(const char* ip, const std::vector<std::string>& args,
                 const std::vector<std::string>& more_environment = {});
  ~ServiceProgram();
  ServiceProgram(const ServiceProgram&) = delete;
  ServiceProgram& operator=(const ServiceProgram&) = delete;

  // True once it has said where it listens (it is given 10 s to).
  bool listening() const;
  // What it has written to its standard output and error so far.
  std::string Output() const;
  void Signal(int number);
  // Sends SIGTERM: true when the program has exited 0 within `ms`.
  bool ExitsAfterTerm(int ms);

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// --- A raw client. ---

// A POST of `packet` with Content-Length and Host, and `extra_fields` (each ending
// with CR LF).
std::string Post(const std::string& packet, const std::string& extra_fields = "");

tcp::socket Connect(asio::io_context& io, const char* ip);

// Waits until `s` has bytes (or an end) to read; false, with a failure, after
// kReadBoundMs.
bool WaitReadable(tcp::socket& s);

struct HttpReply {
  bool complete = false;
  bool timed_out = false;
  int status = 0;  // 0 unless complete
  std::string head;
  std::string body;
};

// Reads one response from `s`; `pending` holds what was read past it, and is read
// first. `complete` is false when the connection ended first.
HttpReply ReadReply(tcp::socket& s, std::string* pending);

// True when the peer has closed the connection (nothing more arrives).
bool ReadsEndOfStream(tcp::socket& s);

// Sends `bytes` on a connection of its own and reads one answer: its status, or 0
// when no whole answer came.
int StatusOnNewConnection(asio::io_context& io, const char* ip, const std::string& bytes);

// The echo text a hello on `s` gets; a failure when its answer would close `s`.
std::string Hello(tcp::socket& s, std::string* pending);

// Waits (bounded) until `service` holds at most `bytes` of its buffered-bytes budget;
// false, with a failure, when it still holds more.
bool WaitForBufferedAtMost(const Service& service, std::uint64_t bytes);

}  // namespace tarvo::tools::testing

#endif  // TARVO_TOOLS_SERVICE_SERVICE_FIXTURE_H_
