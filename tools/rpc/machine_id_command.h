// The machine-id command of tarvo-rpc. The library exports nothing for the
// machine identifier, so the tool links the library's identity code itself: it
// computes the same identifier the library sends, from the same machine facts
// and the same identity store file.
#ifndef TARVO_TOOLS_RPC_MACHINE_ID_COMMAND_H_
#define TARVO_TOOLS_RPC_MACHINE_ID_COMMAND_H_

#include <cstdio>

namespace tarvo::tools {

// Prints "machine id: <32 hex digits>" and "store file: <path>" to `out`, or with
// `json` one object (json_output.h). False, with a message on standard error (and
// with `json` an error object on `out`), when no identifier could be made.
bool PrintMachineId(std::FILE* out, bool json);

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_RPC_MACHINE_ID_COMMAND_H_
