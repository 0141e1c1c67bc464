#include "bench/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "bench/bench_host.h"

extern char** environ;

namespace tarvo::bench {
namespace {

bool Accepts(const std::string& ip) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

}  // namespace

pid_t SpawnService(const std::string& ip, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {
      TARVO_SERVICE_PATH,   "--listen",          ip + ":80", "--catalog",
      TARVO_SAMPLE_CATALOG, "--echo-lifetime-s", "86400"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, TARVO_SERVICE_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

ServiceProcesses::ServiceProcesses(int count) {
  for (int i = 0; i < count && error_.empty(); ++i) {
    const std::string ip = ServiceIp(i);
    if (Accepts(ip)) {
      error_ = "something already listens on " + ip + ":80";
      break;
    }
    const std::string listen = ip + ":80";
    const pid_t pid = SpawnService(ip);
    if (pid == 0) {
      error_ = std::string("cannot start ") + TARVO_SERVICE_PATH;
      break;
    }
    pids_.push_back(pid);
    bool up = false;
    for (int tries = 0; tries < 500 && !up; ++tries) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pids_.pop_back();
        break;
      }
      up = Accepts(ip);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) error_ = "tarvo-service did not come up on " + listen;
  }
}

ServiceProcesses::~ServiceProcesses() {
  for (const pid_t pid : pids_) kill(pid, SIGTERM);
  // All are signalled before the first wait, so they shut down side by side.
  for (const pid_t pid : pids_) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
}

const ServiceProcesses& Services(int count) {
  static std::unique_ptr<ServiceProcesses> services;
  if (!services) {
    services = std::make_unique<ServiceProcesses>(count);
    if (!services->ok()) {
      std::fprintf(stderr, "bench: %s\n", services->error().c_str());
      services.reset();
      std::exit(2);
    }
    // Stopped by the static destructor at exit.
  }
  return *services;
}

}  // namespace tarvo::bench
