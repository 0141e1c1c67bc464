// Owners of the handles the machine-facts seam hands out: each gives its handle back
// to the backend that issued it (CloseFile, CloseFolder, CloseDevice,
// CloseRegistryKey, FreeLibrary) when it goes out of scope, so that an early return
// or an exception (std::bad_alloc from a text or a buffer) never leaks one.
//
// Each owner is given the backend and a handle fresh from a successful Open/Load call;
// it is neither copyable nor movable. Not thread-safe: an owner belongs to the scope
// that made it.
#ifndef TARVO_PLATFORM_SCOPED_HANDLES_H_
#define TARVO_PLATFORM_SCOPED_HANDLES_H_

#include "platform/machine_facts.h"

namespace tarvo::platform {

template <void (MachineFacts::*Release)(std::uintptr_t)>
class ScopedHandle {
 public:
  // Owns nothing until reset().
  explicit ScopedHandle(MachineFacts& facts) : facts_(facts) {}
  ScopedHandle(MachineFacts& facts, std::uintptr_t handle)
      : facts_(facts), handle_(handle), owned_(true) {}
  ~ScopedHandle() { reset(); }

  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  std::uintptr_t get() const { return handle_; }
  bool owns() const { return owned_; }

  // Releases the handle owned now (if any) and owns `handle` from here on.
  void reset(std::uintptr_t handle) {
    reset();
    handle_ = handle;
    owned_ = true;
  }

  // Releases the handle owned now, if any.
  void reset() {
    if (owned_) {
      owned_ = false;
      (facts_.*Release)(handle_);
    }
  }

 private:
  MachineFacts& facts_;
  std::uintptr_t handle_ = 0;
  bool owned_ = false;
};

using ScopedFile = ScopedHandle<&MachineFacts::CloseFile>;
using ScopedFolder = ScopedHandle<&MachineFacts::CloseFolder>;
using ScopedDevice = ScopedHandle<&MachineFacts::CloseDevice>;
using ScopedRegistryKey = ScopedHandle<&MachineFacts::CloseRegistryKey>;
using ScopedLibrary = ScopedHandle<&MachineFacts::FreeLibrary>;

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_SCOPED_HANDLES_H_
