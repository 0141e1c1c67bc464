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
// `user_app_data` (absolute paths in the seam's notation: "\tmp\x" on POSIX,
// "C:\...\x" on Windows; made when missing) and asks the operating system everything
// else, so that the real sharing modes and file calls apply inside a test's own
// folder. Null for a path the backend cannot take.
std::unique_ptr<MachineFacts> NewOsFactsWithFoldersForTesting(
    const std::wstring& common_app_data, const std::wstring& user_app_data);

// Windows only: the folder as the shell's known-folder call gives it (the way
// GetSpecialFolderPath asks only when the registry has no value), for tests that
// check that both ways name one folder. True with *path (no trailing "\").
bool ShellFolderPathForTesting(SpecialFolder folder, std::wstring* path);

// The count of kernel handles this process holds open (Windows: files, folders,
// keys, sockets, events and the rest, GetProcessHandleCount; POSIX: descriptors),
// for tests that check that a piece of code gives back all it opened. -1 when the
// system cannot tell.
int OpenHandleCountForTesting();

}  // namespace tarvo::platform

#endif  // TARVO_PLATFORM_MACHINE_FACTS_TESTING_H_
