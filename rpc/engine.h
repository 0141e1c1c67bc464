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

// Ends every call in flight in this process whose client identifier is `client_id`
// as soon as it can, with TARVORPC_E_CANCELLED; calls that start afterwards are not
// affected. Returns how many calls it reached. Safe from any thread, a reply callback
// included; it only signals, and never waits for the calls to end.
std::int32_t CancelCalls(std::uint32_t client_id);

}  // namespace tarvo

#endif  // TARVO_RPC_ENGINE_H_
