/*
 * Routes the replaced operator new forms through Allocate, which counts the request in per-thread
 * state and then fails it or calls malloc.
 */
#include "platform/alloc_failure_testing.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Zero-initialised, so no thread-local constructor runs inside an allocation.
thread_local long t_fail_at = 0;  // 0: never fail
thread_local long t_counted = 0;

// Counts only while armed. Equality makes the failure single: with t_fail_at 2, the second request
// fails and the third succeeds.
bool FailsNow() { return t_fail_at > 0 && ++t_counted == t_fail_at; }

void* Allocate(std::size_t size, bool nothrow) {
  // Disarmed requests are counted here, since FailsNow then stops before its increment; no request
  // counts twice.
  if (t_fail_at == 0) ++t_counted;
  if (FailsNow()) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr && !nothrow) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace tarvo::platform {

void FailAllocationForTesting(long nth) {
  t_fail_at = nth < 0 ? 0 : nth;
  t_counted = 0;
}

long AllocationsForTesting() { return t_counted; }

}  // namespace tarvo::platform

void* operator new(std::size_t size) { return Allocate(size, false); }
void* operator new[](std::size_t size) { return Allocate(size, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, true);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
