#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

#include "tools/rpc/host_os.h"
#include "tools/rpc/utf8.h"

namespace tarvo::tools {
namespace {

// The write end of the running watch's pipe, for the handler; -1 when none runs.
std::atomic<int> interrupt_fd{-1};

// Async-signal-safe: one byte into the pipe, errno as it was. SA_RESETHAND has already
// given SIGINT its default action back, so a second Ctrl-C ends the process.
void OnInterrupt(int) {
  const int saved = errno;
  const int fd = interrupt_fd.load();
  if (fd >= 0) {
    const char wake = 'i';
    [[maybe_unused]] const ssize_t n = write(fd, &wake, 1);
  }
  errno = saved;
}

constexpr char kWakeStop = 's';
// How often the watch cancels again once interrupted: a cancel reaches only the calls
// already in flight, and the next one may be about to start.
constexpr int kRecancelMs = 100;

std::string ProgramDirectory() {
  char path[PATH_MAX];
  // readlink adds no terminator, so the string below is built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string p(path, static_cast<std::size_t>(n));
  const std::size_t slash = p.rfind('/');
  // A program directly in the root keeps its slash: "/tool" gives "/", while "/opt/tool" gives
  // "/opt".
  return slash == std::string::npos ? "." : p.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

std::string DefaultLibraryPath() {
  const std::string dir = ProgramDirectory();
  const std::string beside = dir + "/" TARVO_LIBRARY_FILE;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  const std::string installed =
      dir + "/" TARVO_INSTALLED_LIBDIR "/" TARVO_LIBRARY_FILE;
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return beside;
}

std::FILE* SeparateLibraryOutput() {
  // Text still buffered would otherwise come out on standard error once descriptor 1 has moved.
  std::fflush(stdout);
  const int results = dup(STDOUT_FILENO);
  if (results < 0) return stdout;
  std::FILE* stream = fdopen(results, "w");
  if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (stream != nullptr) std::fclose(stream);
    return stdout;
  }
  return stream;
}

struct InterruptWatch::State {
  int pipe_read = -1;
  int pipe_write = -1;
  struct sigaction previous {};
  std::atomic<bool> interrupted{false};
  std::thread thread;
};

InterruptWatch::InterruptWatch(CancelFn cancel, std::uint32_t client_id) {
  if (cancel == nullptr) return;
  // A SIGINT ignored from the start (a background job of a script) stays ignored.
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) return;
  auto state = std::make_unique<State>();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  state->pipe_read = fds[0];
  state->pipe_write = fds[1];
  // The handler must never block: a full pipe already holds a wake-up.
  fcntl(state->pipe_write, F_SETFL, fcntl(state->pipe_write, F_GETFL) | O_NONBLOCK);
  State* watch = state.get();
  try {
    state->thread = std::thread([watch, cancel, client_id] {
      for (;;) {
        pollfd wait{watch->pipe_read, POLLIN, 0};
        const int ready = poll(&wait, 1, watch->interrupted.load() ? kRecancelMs : -1);
        if (ready < 0 && errno != EINTR) return;
        if (ready > 0) {
          char wake = 0;
          if (read(watch->pipe_read, &wake, 1) != 1 || wake == kWakeStop) return;
          watch->interrupted.store(true);
        }
        if (watch->interrupted.load()) cancel(client_id);
      }
    });
  } catch (const std::system_error&) {
    close(state->pipe_read);
    close(state->pipe_write);
    return;
  }
  interrupt_fd.store(state->pipe_write);
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, &state->previous);
  state_ = std::move(state);
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  sigaction(SIGINT, &state_->previous, nullptr);
  interrupt_fd.store(-1);
  const char stop = kWakeStop;
  while (write(state_->pipe_write, &stop, 1) < 0 && errno == EINTR) {
  }
  state_->thread.join();
  close(state_->pipe_read);
  close(state_->pipe_write);
}

bool InterruptWatch::interrupted() const { return state_ && state_->interrupted.load(); }

std::string DisplayPath(const std::wstring& path) {
  std::string out = WideToUtf8(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

}  // namespace tarvo::tools
