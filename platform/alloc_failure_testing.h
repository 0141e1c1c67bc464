// Test-only: a global operator new that makes the N-th allocation of one thread fail,
// to walk a piece of code through every point where it may run out of memory.
// Linking this library into a test program replaces the program's operator new and
// delete (plain, array and nothrow forms; the over-aligned forms, which nothing of
// ours uses, stay the run-time's); blocks come from malloc and go back to free, so
// that a leak checker still sees them. Allocations of other threads never fail.
#ifndef TARVO_PLATFORM_ALLOC_FAILURE_TESTING_H_
#define TARVO_PLATFORM_ALLOC_FAILURE_TESTING_H_

namespace tarvo::platform {

// From now on the calling thread's `nth` allocation (counting from 1) fails: the
// throwing forms throw std::bad_alloc, the nothrow forms give null. 0 disarms.
// Either way the count starts again from 0.
void FailAllocationForTesting(long nth);

// Allocations the calling thread asked for since it last called
// FailAllocationForTesting, the failed one included.
long AllocationsForTesting();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_ALLOC_FAILURE_TESTING_H_
