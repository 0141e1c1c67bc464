// A call's connection: opened (the lookup, then a kept one from the pool, else a race
// of connects across families or a single connect), opened again within the call, and
// at the end kept for the next call or closed. Runs on the call's thread.
#ifndef TARVO_RPC_CONNECT_H_
#define TARVO_RPC_CONNECT_H_

#include <string>

#include "rpc/call.h"

namespace tarvo {

enum StreamSetupOutcome {
  kSetupConnected = 0,
  kSetupNoAddress = 1,
  kSetupNoSocket = 2,
  kSetupConnectFailed = 3,
  kSetupConnectTimedOut = 4,
};

// Prepares the call's connection reuse from the current options: whether its
// connection may be kept, and whether it may send its request first.
void BeginConnectionReuse(RpcCall* call);

// Resolves the server (through a proxy: the proxy) into call->conn.peer, then takes a
// kept connection to it or connects within the call's limit.
int OpenConnection(RpcCall* call);

// With the call's peer resolved (call->conn.peer), takes the most recently kept live
// idle connection to that peer as call->conn. False when there is none, or reuse is
// off for the call.
bool TakeIdleConnection(RpcCall* call);

// After the connection is open, whether the call sends its request before any hello:
// echo reuse is on, the connection was reused and carries an echo text. When true,
// the call's echo text is that one.
bool StartsWithRequest(RpcCall* call);

// Whether a failure on the call's connection before any byte of an answer arrived is
// the failure of a connection that was closed while it was idle, which a new one
// replaces, once per call and while time is left.
bool MayReplaceStaleConnection(const RpcCall& call);

// Closes the stale connection and opens a new one to the same peer within the call's
// limit, for the hello path (no hello pending, no echo text). 0 when connected; 3 when
// the connect failed, 4 when it timed out, with the reason in the call.
int ReplaceStaleConnection(RpcCall* call, const char* why);

// Closes the connection the proxy ended and opens a new one to the same proxy, within
// the call's limit. 0 when connected; 3 when the connect failed, 4 when it timed out.
int ReopenProxyConnection(RpcCall* call);

// Closes the call's connection, with any proxy handshake that began on it, and opens a
// new one to the same peer within the call's limit; the trace's connect line says
// "again", or, with `replaces`, "connection=new replaces=<replaces>". 0 when connected;
// otherwise 3 or 4 with the call's failure set to `failure_lead` and what happened.
int Reconnect(RpcCall* call, const char* replaces, const std::string& failure_lead);

// At the end of a call: keeps its connection idle when `succeeded` and the connection
// may be kept (MayKeepConnection), else closes it. The connection is the call's no
// longer.
void ReleaseConnection(RpcCall* call, bool succeeded);

// Whether the call's connection may be kept for the next call after a call that
// succeeded: reuse is on (for the call and still now), connections are kept at all,
// and the connection is clean (every answer read whole, none said it ends, no stray
// bytes, nothing pending).
bool MayKeepConnection(const RpcCall& call);

}  // namespace tarvo

#endif  // TARVO_RPC_CONNECT_H_
