// Cancelling calls: every call in flight is listed with its client identifier and an
// interrupt (platform/interrupt.h) that its thread's waits watch, with a wake-up from a
// process-wide pool. CancelCalls (engine.h) raises the interrupts of the calls listed
// under one identifier; the call sees its waits end and stops with
// TARVORPC_E_CANCELLED. A call registers on its own thread for as long as it runs.
#ifndef TARVO_RPC_CANCEL_H_
#define TARVO_RPC_CANCEL_H_

#include <cstdint>

#include "platform/interrupt.h"

namespace tarvo {

// One call's place in the list, from its construction to its destruction, on the
// call's thread; the thread's waits watch its interrupt meanwhile.
class CancelRegistration {
 public:
  explicit CancelRegistration(std::uint32_t client_id);
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Whether a host cancelled this call's identifier since it registered.
  bool cancelled() const { return interrupt_.raised.load(std::memory_order_acquire); }

 private:
  friend std::int32_t CancelCalls(std::uint32_t client_id);
  std::uint32_t client_id_;
  std::uint32_t generation_;  // the fork generation it registered in
  platform::Interrupt interrupt_;
  platform::ScopedInterrupt scoped_;
  CancelRegistration* prev_ = nullptr;
  CancelRegistration* next_ = nullptr;
};

}  // namespace tarvo

#endif  // TARVO_RPC_CANCEL_H_
