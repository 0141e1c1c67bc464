// Counts the heap of the whole process by standing in for malloc and its family
// (the shipped library, libstdc++ and protobuf all allocate through them) and
// forwarding to glibc's own allocator. Sizes are the usable sizes of the
// blocks, so the counts are what the allocator really hands out. Thread-safe;
// link into one program only.
#ifndef TARVO_BENCH_HEAP_COUNTER_H_
#define TARVO_BENCH_HEAP_COUNTER_H_

#include <cstdint>

namespace tarvo::bench {

// Bytes in blocks allocated and not yet freed.
std::int64_t HeapLiveBytes();
// The largest HeapLiveBytes() since the last HeapResetPeak().
std::int64_t HeapPeakBytes();
void HeapResetPeak();
// Allocations made so far.
std::uint64_t HeapAllocations();

}  // namespace tarvo::bench

#endif  // TARVO_BENCH_HEAP_COUNTER_H_
