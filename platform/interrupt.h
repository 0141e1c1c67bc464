// A way for another thread to end this thread's waits early: a host that cancels a call
// raises the interrupt of the thread that runs it. The waits of the library (socket
// waits, a helper thread's answer, a pause) watch the interrupt of their own thread
// while one is set, and end as soon as it is raised; the caller then sees an ended
// wait and asks Interrupted() why.
//
// An Interrupt belongs to one thread at a time (ScopedInterrupt); any thread may raise
// it. Raising is a flag and a wake-up: the socket waits watch `wake` (a handle from
// net/wake_up.h; none: they notice the flag at their next step), the others poll the
// flag in short steps.
#ifndef TARVO_PLATFORM_INTERRUPT_H_
#define TARVO_PLATFORM_INTERRUPT_H_

#include <atomic>
#include <cstdint>

namespace tarvo::platform {

struct Interrupt {
  std::atomic<bool> raised{false};
  std::intptr_t wake = -1;  // readable once raised; -1: none
};

// The interrupt this thread's waits watch, or null.
Interrupt* CurrentInterrupt();

// Whether this thread's interrupt has been raised.
inline bool Interrupted() {
  const Interrupt* const i = CurrentInterrupt();
  return i != nullptr && i->raised.load(std::memory_order_acquire);
}

// How often a wait that cannot watch the wake-up looks at the flag.
inline constexpr std::uint32_t kInterruptPollMs = 10;

// Sets this thread's interrupt for its lifetime, and restores the one before.
class ScopedInterrupt {
 public:
  explicit ScopedInterrupt(Interrupt* interrupt);
  ScopedInterrupt(const ScopedInterrupt&) = delete;
  ScopedInterrupt& operator=(const ScopedInterrupt&) = delete;
  ~ScopedInterrupt();

 private:
  Interrupt* previous_;
};

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_INTERRUPT_H_
