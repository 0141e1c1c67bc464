/*
 * Replaces the process's C allocation functions with versions that forward to glibc's __libc_
 * entry points and count the blocks. Added runs once a block exists and Removed before it is
 * released, both working on shared atomics for live bytes, peak bytes and allocation count. Sizes
 * are the usable ones malloc reports, which can exceed what was asked for.
 */
#include "bench/heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// Calling these avoids the recursion that calling malloc from its own replacement would cause.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace tarvo::bench {
namespace {

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};
std::atomic<std::uint64_t> allocations{0};

void Added(void* block) {
  if (block == nullptr) return;
  allocations.fetch_add(1, std::memory_order_relaxed);
  const auto size = static_cast<std::int64_t>(malloc_usable_size(block));
  const std::int64_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: if now is 120 and another thread has just stored 130, the loop
  // ends and 130 stays.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void Removed(void* block) {
  if (block == nullptr) return;
  live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

}  // namespace

std::int64_t HeapLiveBytes() { return live.load(); }
std::int64_t HeapPeakBytes() { return peak.load(); }
void HeapResetPeak() { peak.store(live.load()); }
std::uint64_t HeapAllocations() { return allocations.load(); }

}  // namespace tarvo::bench

using tarvo::bench::Added;
using tarvo::bench::Removed;

extern "C" {

void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  Added(block);
  return block;
}

void free(void* block) {
  // The usable size can be read only while the block is still allocated.
  Removed(block);
  __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  Added(block);
  return block;
}

void* realloc(void* block, std::size_t size) {
  // Counted as a free and a new block; a failed realloc keeps the old block.
  const std::size_t old_size = block != nullptr ? malloc_usable_size(block) : 0;
  void* moved = __libc_realloc(block, size);
  // Null with size 0 means glibc freed the old block, so its bytes are still subtracted below and
  // Added ignores the null.
  if (moved == nullptr && size != 0) return nullptr;
  tarvo::bench::live.fetch_sub(static_cast<std::int64_t>(old_size));
  Added(moved);
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  Added(block);
  return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr && size != 0) return ENOMEM;
  *out = block;
  return 0;
}

void* valloc(std::size_t size) { return memalign(4096, size); }
// Rounds up to whole 4096-byte pages: 5000 becomes 8192.
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) & ~std::size_t{4095}); }

}  // extern "C"
