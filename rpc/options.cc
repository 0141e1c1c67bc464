#include "rpc/options.h"

#include <atomic>
#include <mutex>

#include "include/tarvorpc.h"
#include "platform/environment.h"
#include "rpc/pool.h"
#include "rpc/trace.h"

namespace tarvo {
namespace {

// The options, read by every call without a lock. Constant-initialised and trivially
// destroyed: usable from the first call to the process's end, and nothing left behind
// when the library is unloaded.
struct Options {
  std::atomic<bool> reuse{true};
  std::atomic<std::uint32_t> idle_ms{kDefaultIdleSeconds * 1000u};
  std::atomic<bool> echo_reuse{false};
};
Options options;
Options& TheOptions() { return options; }

bool ParseSwitch(const std::string& value, bool* out) {
  if (value == "on") {
    *out = true;
  } else if (value == "off") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

// One or two decimal digits, 0 to kLongestIdleSeconds.
bool ParseIdleSeconds(const std::string& value, std::uint32_t* out) {
  if (value.empty() || value.size() > 2) return false;
  std::uint32_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > kLongestIdleSeconds) return false;
  *out = n;
  return true;
}

bool Apply(const std::string& name, const std::string& value, std::string* why);

// TARVO_OPTIONS, once per process, before the first option is read or set: a host's
// RpcSetOption comes after it and wins. An item that is not name=value of a known
// option is passed over; the others still apply.
void ReadEnvironmentOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string text;
    if (!platform::EnvironmentValue("TARVO_OPTIONS", &text)) return;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      const std::string item = text.substr(at, end - at);
      const std::size_t eq = item.find('=');
      std::string ignored;
      if (eq != std::string::npos) Apply(item.substr(0, eq), item.substr(eq + 1), &ignored);
      at = end + 1;
    }
  });
}

bool Apply(const std::string& name, const std::string& value, std::string* why) {
  Options& o = TheOptions();
  bool on = false;
  if (name == "connection_reuse") {
    if (!ParseSwitch(value, &on)) {
      *why = "connection_reuse takes on or off, not " + Quoted(value);
      return false;
    }
    o.reuse.store(on, std::memory_order_relaxed);
    if (!on) CloseIdleConnections();
    return true;
  }
  if (name == "echo_reuse") {
    if (!ParseSwitch(value, &on)) {
      *why = "echo_reuse takes on or off, not " + Quoted(value);
      return false;
    }
    o.echo_reuse.store(on, std::memory_order_relaxed);
    return true;
  }
  if (name == "idle_seconds") {
    std::uint32_t seconds = 0;
    if (!ParseIdleSeconds(value, &seconds)) {
      *why = "idle_seconds takes a whole number of seconds from 0 to " +
             std::to_string(kLongestIdleSeconds) + ", not " + Quoted(value);
      return false;
    }
    o.idle_ms.store(seconds * 1000u, std::memory_order_relaxed);
    return true;
  }
  *why = "unknown option " + Quoted(name) + " (connection_reuse, idle_seconds, echo_reuse)";
  return false;
}

}  // namespace

std::int32_t SetConnectionOption(const char* name, const char* value, std::string* why) {
  ReadEnvironmentOnce();
  if (name == nullptr) {
    *why = "the option name is NULL";
    return TARVORPC_E_INVALID_ARGUMENT;
  }
  if (value == nullptr) {
    *why = "the value of " + Quoted(name) + " is NULL";
    return TARVORPC_E_INVALID_ARGUMENT;
  }
  return Apply(name, value, why) ? TARVORPC_OK : TARVORPC_E_INVALID_ARGUMENT;
}

ConnectionOptions CurrentConnectionOptions() {
  ReadEnvironmentOnce();
  const Options& o = TheOptions();
  ConnectionOptions out;
  out.reuse = o.reuse.load(std::memory_order_relaxed);
  out.echo_reuse = o.echo_reuse.load(std::memory_order_relaxed);
  out.idle_ms = o.idle_ms.load(std::memory_order_relaxed);
  return out;
}

}  // namespace tarvo
