/*
 * Resolves the backend on each call: the installed override, else the operating system's.
 */
#include "platform/machine_facts.h"

#include <atomic>

#include "platform/machine_facts_os.h"
#include "platform/machine_facts_testing.h"

namespace tarvo::platform {
namespace {

std::atomic<MachineFacts*> g_override{nullptr};

}  // namespace

MachineFacts& Facts() {
  MachineFacts* facts = g_override.load(std::memory_order_acquire);
  return facts != nullptr ? *facts : OsFacts();
}

// Returns the previous override so it can be restored; null selects OsFacts again.
MachineFacts* ExchangeFactsForTesting(MachineFacts* facts) {
  return g_override.exchange(facts, std::memory_order_acq_rel);
}

}  // namespace tarvo::platform
