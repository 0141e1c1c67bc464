#include "rpc/cancel.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "net/socket.h"
#include "platform/fork_generation.h"
#include "rpc/engine.h"

namespace tarvo {
namespace {

// The calls in flight, and the wake-ups no call is using. A wake-up is made the first
// time a call finds none free and kept for the next call, so that a call costs no
// system call for it. A forked child starts with an empty list and no free wake-up of
// its parent's (an eventfd is shared across a fork); unloading the library closes the
// free ones.
struct Registry {
  std::mutex mutex;
  CancelRegistration* first = nullptr;
  std::vector<SocketHandle> free_wakes;
  bool unloaded = false;
};

void ForkPrepare();
void ForkParent();
void ForkChild();

std::atomic<Registry*> made_registry{nullptr};

// In static storage and never destroyed: a call on another thread may still leave the
// list while the process exits.
Registry& TheRegistry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* const registry = [] {
    auto* r = new (storage) Registry;
    WatchForks(&ForkPrepare, &ForkParent, &ForkChild);
    made_registry.store(r, std::memory_order_release);
    return r;
  }();
  return *registry;
}

void ForkPrepare() { TheRegistry().mutex.lock(); }
void ForkParent() { TheRegistry().mutex.unlock(); }
void ForkChild() {
  Registry& r = TheRegistry();
  // The child's copies only: the parent's wake-ups stay open there.
  for (SocketHandle& wake : r.free_wakes) CloseWakeUp(&wake);
  r.free_wakes.clear();
  r.first = nullptr;  // the calls of the parent's threads, which the child does not have
  r.mutex.unlock();
}

struct CloseAtUnload {
  ~CloseAtUnload() {
    Registry* const made = made_registry.load(std::memory_order_acquire);
    if (made == nullptr) return;
    std::unique_lock<std::mutex> lock(made->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    made->unloaded = true;
    for (SocketHandle& wake : made->free_wakes) CloseWakeUp(&wake);
    made->free_wakes.clear();
  }
} close_at_unload;

// A free wake-up, or a new one; kInvalidSocket when none can be made (the call's waits
// then look at the flag in short steps). Called with the lock held.
SocketHandle TakeWake(Registry& r) {
  if (!r.free_wakes.empty()) {
    const SocketHandle wake = r.free_wakes.back();
    r.free_wakes.pop_back();
    return wake;
  }
  return OpenWakeUp();
}

}  // namespace

CancelRegistration::CancelRegistration(std::uint32_t client_id)
    : client_id_(client_id), generation_(ForkGeneration()), scoped_(&interrupt_) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  interrupt_.wake = TakeWake(r);
  next_ = r.first;
  if (next_ != nullptr) next_->prev_ = this;
  r.first = this;
}

CancelRegistration::~CancelRegistration() {
  Registry& r = TheRegistry();
  SocketHandle wake = interrupt_.wake;
  std::lock_guard<std::mutex> lock(r.mutex);
  if (generation_ != ForkGeneration()) {
    // Registered in the parent: the child's list never held it.
    if (wake != kInvalidSocket) CloseWakeUp(&wake);
    return;
  }
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    r.first = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  if (wake == kInvalidSocket) return;
  // Off the list, nobody signals it any more: read back what a cancel wrote, and keep it.
  if (cancelled()) DrainWakeUp(wake);
  if (r.unloaded) {
    CloseWakeUp(&wake);
    return;
  }
  try {
    r.free_wakes.push_back(wake);
  } catch (...) {
    CloseWakeUp(&wake);
  }
}

std::int32_t CancelCalls(std::uint32_t client_id) {
  Registry& r = TheRegistry();
  std::int32_t reached = 0;
  std::lock_guard<std::mutex> lock(r.mutex);
  for (CancelRegistration* c = r.first; c != nullptr; c = c->next_) {
    if (c->client_id_ != client_id) continue;
    ++reached;
    if (c->interrupt_.raised.exchange(true, std::memory_order_acq_rel)) continue;
    if (c->interrupt_.wake != kInvalidSocket) SignalWakeUp(c->interrupt_.wake);
  }
  return reached;
}

}  // namespace tarvo
