// Helper threads that a call waits for with its time limit: a blocking system call (a
// name lookup, a proxy script, an authentication package) runs on one, and the call
// stops waiting at its deadline while the thread goes on to the end on its own. One
// implementation per operating system (helper_thread_posix.cc, helper_thread_windows.cc);
// all of it may be used from many threads at once.
#ifndef TARVO_PLATFORM_HELPER_THREAD_H_
#define TARVO_PLATFORM_HELPER_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/interrupt.h"

namespace tarvo::platform {

// Starts `work` on a new thread, into *thread; on POSIX the thread runs with every
// signal blocked, so that the host's handlers never run on it. False when no thread
// could be made.
bool StartHelperThread(std::function<void()> work, std::thread* thread);

// Keeps the library that holds this code loaded until the process ends, so that a
// helper thread still running inside it is never unmapped under its feet by an unload.
// Idempotent; nothing happens where the code is not in a loadable library.
void PinThisLibrary();

// Waits on `cv` (with `lock` held) until `done()` or `deadline_ms` on the MonotonicMs
// clock, in bounded steps so that a deadline far away cannot overflow the clock's
// arithmetic, or until this thread's interrupt is raised (interrupt.h; with one set,
// the steps are kInterruptPollMs). Returns done() as the wait left it.
template <typename Done>
bool WaitForHelper(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   std::uint64_t deadline_ms, Done done) {
  const std::uint64_t step = CurrentInterrupt() != nullptr ? kInterruptPollMs : 60000u;
  while (!done() && !Interrupted()) {
    const std::uint64_t now = MonotonicMs();
    if (now >= deadline_ms) break;
    const std::uint64_t left = deadline_ms - now;
    cv.wait_for(lock, std::chrono::milliseconds(left > step ? step : left));
  }
  return done();
}

// After WaitForHelper: joins a helper thread that has answered (only its last steps
// are left), or leaves one that has not to finish on its own, keeping the library
// loaded for it. Nothing for a thread that is not joinable (another call started it).
inline void FinishWaitingFor(std::thread* helper, bool answered) {
  if (!helper->joinable()) return;
  if (answered) {
    helper->join();
  } else {
    PinThisLibrary();
    helper->detach();
  }
}

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_HELPER_THREAD_H_
