// What the exports call: the call record and RunCall, the process-wide settings, and
// the thread's last-error text (trace.h).
#ifndef TARVO_RPC_ENGINE_H_
#define TARVO_RPC_ENGINE_H_

#include <cstdint>

#include "proxy/route.h"
#include "rpc/call.h"
#include "rpc/options.h"
#include "rpc/trace.h"

namespace tarvo {

// Runs the call from its connection to its result code (0, or 1 to 20 but never 16)
// and closes its connection, or keeps it idle for the next call (pool.h). Traces the
// call when its trace is on, and leaves the thread's last-error text saying why it
// failed (empty when it succeeded).
std::int32_t RunCall(RpcCall* call);

}  // namespace tarvo

#endif  // TARVO_RPC_ENGINE_H_
