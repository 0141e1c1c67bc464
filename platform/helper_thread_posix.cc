#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <utility>

#include "platform/helper_thread.h"

namespace tarvo::platform {

bool StartHelperThread(std::function<void()> work, std::thread* thread) {
  // The new thread inherits the creator's signal mask.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  if (pthread_sigmask(SIG_SETMASK, &all, &old) != 0) return false;
  bool started = true;
  try {
    *thread = std::thread(std::move(work));
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

void PinThisLibrary() {
  static const bool pinned = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&PinThisLibrary), &info) == 0 || info.dli_fname == nullptr) {
      return false;
    }
    // Takes a reference that is never given back, on an object already loaded.
    return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
  }();
  (void)pinned;
}

}  // namespace tarvo::platform
