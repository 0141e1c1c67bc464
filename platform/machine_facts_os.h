// Internal to the platform library: the OS backend compiled into this build
// (machine_facts_windows.cc or machine_facts_posix.cc), made on first use and kept
// for the life of the process. Thread-safe.
#ifndef TARVO_PLATFORM_MACHINE_FACTS_OS_H_
#define TARVO_PLATFORM_MACHINE_FACTS_OS_H_

#include "platform/machine_facts.h"

namespace tarvo::platform {

MachineFacts& OsFacts();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_MACHINE_FACTS_OS_H_
