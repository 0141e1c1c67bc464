#include "platform/interrupt.h"

namespace tarvo::platform {
namespace {

// A plain pointer: nothing to destroy when the thread ends, even after an unload.
thread_local Interrupt* current = nullptr;

}  // namespace

Interrupt* CurrentInterrupt() { return current; }

ScopedInterrupt::ScopedInterrupt(Interrupt* interrupt) : previous_(current) { current = interrupt; }

ScopedInterrupt::~ScopedInterrupt() { current = previous_; }

}  // namespace tarvo::platform
