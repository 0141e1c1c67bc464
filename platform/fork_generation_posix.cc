// The fork generation on POSIX: a child handler registered with pthread_atfork on first
// use. glibc removes the handler when the library that registered it is unloaded.
#include <pthread.h>

#include <atomic>

#include "platform/fork_generation.h"

namespace tarvo {
namespace {

std::atomic<std::uint32_t> generation{0};

void OnForkChild() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint32_t ForkGeneration() {
  // Registered before the first value is read, so that every fork after it is counted.
  static const int registered = pthread_atfork(nullptr, nullptr, &OnForkChild);
  (void)registered;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace tarvo
