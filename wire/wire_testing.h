// Test-only: the fixed machine identifier the wire tests populate headers with.
#ifndef TARVO_WIRE_WIRE_TESTING_H_
#define TARVO_WIRE_WIRE_TESTING_H_

#include <atomic>
#include <cstring>

#include "wire/common_header.h"

namespace tarvo::testing {

inline constexpr char kTestMachineId[] = "0123456789abcdef0123456789abcdef";

// A machine identifier source that writes kTestMachineId and counts its calls in
// *calls (when not null).
inline HostFactsCache::MachineIdSource FixedMachineId(std::atomic<int>* calls = nullptr) {
  return [calls](char* text) {
    if (calls != nullptr) calls->fetch_add(1);
    std::memcpy(text, kTestMachineId, kMachineIdFieldBytes);
  };
}

}  // namespace tarvo::testing

#endif  // TARVO_WIRE_WIRE_TESTING_H_
