#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "tools/rpc/host_os.h"
#include "tools/rpc/utf8.h"

namespace tarvo::tools {
namespace {

// The running watch's wake-up (an auto-reset event), for the handler; null when none
// runs. Events are made once per watch and closed only after the handler is removed.
std::atomic<HANDLE> interrupt_event{nullptr};
std::atomic<bool> interrupt_seen{false};

// Runs on a thread the system starts for the console event. The first Ctrl-C only
// wakes the watch; a second one, or any other event, goes on to the default handler,
// which ends the process.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  const HANDLE event = interrupt_event.load();
  if (event == nullptr || interrupt_seen.exchange(true)) return FALSE;
  SetEvent(event);
  return TRUE;
}

// How often the watch cancels again once interrupted: a cancel reaches only the calls
// already in flight, and the next one may be about to start.
constexpr DWORD kRecancelMs = 100;

// In UTF-8, from the wide name, so that a folder outside the ANSI code page
// (Cyrillic or CJK on a Western Windows) is named right.
std::string ProgramDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      const std::size_t slash = path.find_last_of(L"\\/");
      return slash == std::wstring::npos ? "." : WideToUtf8(path.substr(0, slash));
    }
    path.resize(path.size() * 4);  // cut short: a longer buffer
  }
  return ".";
}

}  // namespace

std::string DefaultLibraryPath() {
  return ProgramDirectory() + "\\tarvorpc.dll";
}

std::FILE* SeparateLibraryOutput() {
  // The DLL and this program share msvcrt's descriptors, so moving descriptor 1
  // moves the DLL's printf too.
  std::fflush(stdout);
  const int results = _dup(_fileno(stdout));
  if (results < 0) return stdout;
  std::FILE* stream = _fdopen(results, "w");
  // The duplicate must exist before this call replaces descriptor 1, or the original output would
  // be lost.
  if (stream == nullptr || _dup2(_fileno(stderr), _fileno(stdout)) < 0) {
    if (stream != nullptr) std::fclose(stream);
    return stdout;
  }
  return stream;
}

struct InterruptWatch::State {
  HANDLE wake = nullptr;  // Ctrl-C
  HANDLE stop = nullptr;  // the end of the watch
  std::atomic<bool> interrupted{false};
  std::thread thread;
};

InterruptWatch::InterruptWatch(CancelFn cancel, std::uint32_t client_id) {
  if (cancel == nullptr) return;
  auto state = std::make_unique<State>();
  state->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->wake == nullptr || state->stop == nullptr) {
    if (state->wake != nullptr) CloseHandle(state->wake);
    if (state->stop != nullptr) CloseHandle(state->stop);
    return;
  }
  State* watch = state.get();
  try {
    state->thread = std::thread([watch, cancel, client_id] {
      const HANDLE events[2] = {watch->stop, watch->wake};
      for (;;) {
        const DWORD woke = WaitForMultipleObjects(
            2, events, FALSE, watch->interrupted.load() ? kRecancelMs : INFINITE);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;
        if (woke == WAIT_OBJECT_0 + 1) watch->interrupted.store(true);
        if (watch->interrupted.load()) cancel(client_id);
      }
    });
  } catch (const std::system_error&) {
    CloseHandle(state->wake);
    CloseHandle(state->stop);
    return;
  }
  interrupt_seen.store(false);
  interrupt_event.store(state->wake);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  state_ = std::move(state);
}

InterruptWatch::~InterruptWatch() {
  if (!state_) return;
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  interrupt_event.store(nullptr);
  SetEvent(state_->stop);
  state_->thread.join();
  // A handler that read the event just before it was taken away may still be setting
  // it: the wake-up event stays open until the process ends (one handle per watch).
  CloseHandle(state_->stop);
}

bool InterruptWatch::interrupted() const { return state_ && state_->interrupted.load(); }

std::string DisplayPath(const std::wstring& path) { return WideToUtf8(path); }

}  // namespace tarvo::tools
