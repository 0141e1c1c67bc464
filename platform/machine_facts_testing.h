// Test-only hooks of the platform library: swapping the backend that Facts() returns
// and making an OS backend whose special folders are redirected. Only tests and the
// scripted backend include this header; the library itself never calls these.
#ifndef TARVO_PLATFORM_MACHINE_FACTS_TESTING_H_
#define TARVO_PLATFORM_MACHINE_FACTS_TESTING_H_

#include <memory>
#include <string>

#include "platform/machine_facts.h"

namespace tarvo::platform {

// Makes `facts` the backend Facts() returns (null: the compiled-in OS backend again)
// and returns the override that was in force before (null when there was none).
MachineFacts* ExchangeFactsForTesting(MachineFacts* facts);

// A new OS backend that answers GetSpecialFolderPath with `common_app_data` and
// `user_app_data` (paths in the seam's notation, "\tmp\x" on POSIX) and asks the
// operating system everything else. Null when the backend cannot redirect its
// folders: the Windows one asks the shell and has no such knob.
std::unique_ptr<MachineFacts> NewOsFactsWithFoldersForTesting(
    const std::wstring& common_app_data, const std::wstring& user_app_data);

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_MACHINE_FACTS_TESTING_H_
