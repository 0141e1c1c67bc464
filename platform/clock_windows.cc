#include "platform/clock.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX  // the C++ headers above may have set it already
#define NOMINMAX
#endif
#include <windows.h>

namespace tarvo::platform {

// The performance counter, not GetTickCount64: the tick count moves in steps of 10 to
// 16 ms, so a call timed by it could end that much before its limit.
std::uint64_t MonotonicMs() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);  // never fails on Windows XP and later
    return static_cast<std::uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  // In two steps, so that ticks * 1000 cannot overflow however long the machine is up.
  return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

}  // namespace tarvo::platform
