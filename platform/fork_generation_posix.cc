// The fork generation and the fork watchers on POSIX: one set of handlers registered
// with pthread_atfork on first use, which counts the generation and runs the watchers.
// glibc removes the handlers when the library that registered them is unloaded.
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "platform/fork_generation.h"

namespace tarvo {
namespace {

struct Watcher {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};

// Constant-initialised and trivially destroyed: usable before any static constructor
// and after every destructor. A slot is written before `watching` counts it, so that a
// fork running the handlers never reads a half-written one.
std::atomic<std::uint32_t> generation{0};
Watcher watchers[kMostForkWatchers];
std::atomic<int> watching{0};
std::mutex adding;  // held over the fork too, so that no child inherits it locked

void OnForkPrepare() {
  adding.lock();
  for (int i = watching.load(std::memory_order_acquire); i-- > 0;) {
    if (watchers[i].prepare != nullptr) watchers[i].prepare();
  }
}

void OnForkParent() {
  const int n = watching.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (watchers[i].parent != nullptr) watchers[i].parent();
  }
  adding.unlock();
}

void OnForkChild() {
  // Counted first: a watcher's child hook may already make state of the new generation.
  generation.fetch_add(1, std::memory_order_relaxed);
  const int n = watching.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    if (watchers[i].child != nullptr) watchers[i].child();
  }
  adding.unlock();
}

void RegisterOnce() {
  static const int registered = pthread_atfork(&OnForkPrepare, &OnForkParent, &OnForkChild);
  (void)registered;
}

}  // namespace

std::uint32_t ForkGeneration() {
  // Registered before the first value is read, so that every fork after it is counted.
  RegisterOnce();
  return generation.load(std::memory_order_relaxed);
}

bool WatchForks(void (*prepare)(), void (*parent)(), void (*child)()) {
  RegisterOnce();
  std::lock_guard<std::mutex> lock(adding);
  const int n = watching.load(std::memory_order_relaxed);
  if (n == kMostForkWatchers) return false;
  watchers[n] = Watcher{prepare, parent, child};
  watching.store(n + 1, std::memory_order_release);
  return true;
}

}  // namespace tarvo
