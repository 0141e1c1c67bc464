// tarvo-service as a child process: the service the benchmarked calls talk to.
// Each instance listens on port 80 of its own loopback address and answers from
// the sample catalog; echo texts are kept for a day, so that a precomputed
// request stays valid for a whole run. Linux only.
#ifndef TARVO_BENCH_SERVICE_PROCESS_H_
#define TARVO_BENCH_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvo::bench {

class ServiceProcesses {
 public:
  // Starts `count` instances on ServiceIp(0) .. ServiceIp(count - 1) and waits
  // until each accepts connections; ok() tells whether all did (error() says
  // why not).
  explicit ServiceProcesses(int count);
  // Stops every instance (SIGTERM) and reaps it.
  ~ServiceProcesses();
  ServiceProcesses(const ServiceProcesses&) = delete;
  ServiceProcesses& operator=(const ServiceProcesses&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  std::vector<pid_t> pids_;
  std::string error_;
};

// Starts one tarvo-service on port 80 of `ip` with the sample catalog, echo texts kept
// for a day and `extra` options after those, its standard output to /dev/null (its
// banner would interleave with the benchmark's report). The child's pid, or 0 when it
// could not be started; it is not waited for.
pid_t SpawnService(const std::string& ip, const std::vector<std::string>& extra = {});

// The instances of the process, started on first use and stopped at exit.
// Aborts the program with a message when they cannot be started.
const ServiceProcesses& Services(int count);

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_SERVICE_PROCESS_H_
