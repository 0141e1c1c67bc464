// The machine-facts seam: every question about the machine that only the operating
// system can answer (special folders and the store file with its sharing rules, the
// registry, the adapter table, NetBIOS, devices, the OS version and bitness).
//
// One interface, three backends: Windows (the real calls), POSIX (what Linux can
// answer; the rest fails as the Windows call would) and scripted (tests). The
// algorithms that use these facts live above the seam, written once. Calls never throw
// and never expose OS types: they return an outcome and fill out-parameters, which are
// left untouched on failure.
//
// Facts() is the backend in force for the process: the one compiled in, unless a test
// has installed another with ScopedFactsOverride (machine_facts_scripted.h).
#ifndef TARVO_PLATFORM_MACHINE_FACTS_H_
#define TARVO_PLATFORM_MACHINE_FACTS_H_

#include <cstdint>

namespace tarvo::platform {

// What GetVersionExW reports: major and minor version and the platform identifier
// (2 for the NT family).
struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t platform_id = 0;
};

class MachineFacts {
 public:
  virtual ~MachineFacts() = default;

  // GetVersionExW with a zero-filled structure whose size field is `structure_size`
  // (284 for OSVERSIONINFOEXW, 276 for OSVERSIONINFOW). True with *out filled when the
  // call succeeds; false, *out untouched, when it fails.
  virtual bool GetVersionEx(std::uint32_t structure_size, OsVersion* out) = 0;

  // IsWow64Process for the current process, looked up at run time in kernel32.dll.
  // False when the function is missing or the call fails; otherwise true with *wow64
  // holding the value it reported (1 under WOW64).
  virtual bool IsWow64Process(std::int32_t* wow64) = 0;

  // (The remaining machine facts follow: folders and files, registry, adapters,
  // NetBIOS, devices.)
};

// The backend in force for this process. Never null; thread-safe to call.
MachineFacts& Facts();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_MACHINE_FACTS_H_
