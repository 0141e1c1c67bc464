// The process's connection options: RpcSetOption, or TARVO_OPTIONS read once before the
// first use of any of them ("connection_reuse=off,idle_seconds=5"). Read by every call
// without a lock; thread-safe.
#ifndef TARVO_RPC_OPTIONS_H_
#define TARVO_RPC_OPTIONS_H_

#include <cstdint>
#include <string>

namespace tarvo {

inline constexpr std::uint32_t kDefaultIdleSeconds = 15;
inline constexpr std::uint32_t kLongestIdleSeconds = 60;

// Sets one option: "connection_reuse" on|off, "idle_seconds" 0 to 60 (0: none is
// kept), "echo_reuse" on|off. TARVORPC_OK, or TARVORPC_E_INVALID_ARGUMENT for an
// unknown name, a null or malformed value, with *why saying which and the options
// unchanged. Turning reuse off closes the idle connections.
std::int32_t SetConnectionOption(const char* name, const char* value, std::string* why);

// The options as a call starting now sees them.
struct ConnectionOptions {
  bool reuse = true;        // a clean connection is kept for the next call
  bool echo_reuse = false;  // a kept one starts with the request
  std::uint32_t idle_ms = kDefaultIdleSeconds * 1000u;  // the longest a connection is kept
};
ConnectionOptions CurrentConnectionOptions();

}  // namespace tarvo

#endif  // TARVO_RPC_OPTIONS_H_
