// The clock that time limits are measured on. One implementation per operating system
// (clock_posix.cc, clock_windows.cc); thread-safe.
#ifndef TARVO_PLATFORM_CLOCK_H_
#define TARVO_PLATFORM_CLOCK_H_

#include <cstdint>

namespace tarvo::platform {

// Milliseconds on a monotonic clock, from an arbitrary fixed point. Time limits use it:
// the local wall clock jumps when it is set and at daylight-saving changes, which would
// end a call at once or let it wait days past its limit.
std::uint64_t MonotonicMs();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_CLOCK_H_
