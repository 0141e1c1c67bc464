// The proxy configuration of the operating system, for a call to http://server/.
// On Windows: the current user's Internet settings (a manual proxy with its bypass
// list, an auto-config script, automatic detection) through WinHTTP, then the
// machine-wide WinHTTP setting; winhttp.dll is loaded at run time from the system
// folder. Elsewhere there is none (the environment is read by the route planner).
// One implementation per system (system_proxy_windows.cc, system_proxy_posix.cc).
// Thread-safe; what it finds is cached for the process (see DiscoverSystemProxy).
#ifndef TARVO_PROXY_SYSTEM_PROXY_H_
#define TARVO_PROXY_SYSTEM_PROXY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "proxy/proxy_setting.h"

namespace tarvo {

struct SystemProxyAnswer {
  // True when the system's settings decide the route: `entries` then holds it (a
  // single direct entry for a server in the bypass list or a script's "DIRECT").
  // False when the system names no proxy for this server: the call goes direct.
  bool found = false;
  std::vector<ProxyListEntry> entries;  // tried in order
  // Where the route came from: "internet-settings", "internet-settings-bypass", "pac",
  // "wpad", "winhttp-default"; "" when not found.
  const char* source = "";
  // Discovery (a script's download, a WPAD search) had not finished by the deadline;
  // `found` is false then. It goes on in the background, and what it finds is cached
  // for the calls after.
  bool timed_out = false;
  // What discovery saw, for the trace and the last-error text, one short line
  // without secrets ("automatic detection found no script (WinHTTP error 12180)").
  std::string note;
};

// Fills `out` with the system's route for http://`server`/, waiting for discovery at
// most until `deadline_ms` (on the MonotonicMs clock). The settings are read again
// only when they change; a script's answer (PAC, WPAD), and a failed search, are kept
// per server name for a few minutes. Never throws.
void DiscoverSystemProxy(const std::string& server, std::uint64_t deadline_ms,
                         SystemProxyAnswer* out);

}  // namespace tarvo

#endif  // TARVO_PROXY_SYSTEM_PROXY_H_
