#include "rpc/connection_pool.h"

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "include/tarvorpc.h"
#include "platform/environment.h"
#include "rpc/proxy_engine.h"
#include "platform/fork_generation.h"
#include "rpc/stream.h"
#include "proxy/system_proxy.h"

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

// One idle connection and what the next call on it needs. It owns its socket: one
// that leaves the pool by any path, an exception included, is closed.
struct Idle {
  Idle() = default;
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  ~Idle() { CloseSocket(&socket); }

  std::string key;
  SocketHandle socket = kInvalidSocket;
  std::uint64_t since_ms = 0;  // MonotonicMs() when it became idle
  std::string echo_text;
};

struct Pool {
  std::mutex mutex;
  std::list<Idle> idle;   // oldest first
  bool unloaded = false;  // the library is going away: nothing more is kept
};

void ForkPrepare();
void ForkParent();
void ForkChild();

std::atomic<Pool*> made_pool{nullptr};

// Never destroyed: a call on another thread may still give back its connection while
// the process exits; the sockets themselves are closed at unload (below). In static
// storage rather than on the heap, so that an unloaded library leaves nothing behind.
Pool& ThePool() {
  alignas(Pool) static unsigned char storage[sizeof(Pool)];
  static Pool* const pool = [] {
    auto* p = new (storage) Pool;
    // A forked child must not send on its parent's connections: it starts with none.
    WatchForks(&ForkPrepare, &ForkParent, &ForkChild);
    made_pool.store(p, std::memory_order_release);
    return p;
  }();
  return *pool;
}

void ForkPrepare() { ThePool().mutex.lock(); }
void ForkParent() { ThePool().mutex.unlock(); }
void ForkChild() {
  Pool& pool = ThePool();
  // Closes the child's copies only: the parent's connections stay open.
  pool.idle.clear();
  pool.mutex.unlock();
}

// Closes the idle connections when the library is unloaded (the static clean-up of
// this module, before Winsock's). A lock held by a thread that the process's end has
// already stopped must not hang the unload: then the sockets are left to the process.
struct CloseAtUnload {
  ~CloseAtUnload() {
    Pool* const made = made_pool.load(std::memory_order_acquire);
    if (made == nullptr) return;
    Pool& pool = *made;
    std::unique_lock<std::mutex> lock(pool.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    pool.unloaded = true;
    pool.idle.clear();
  }
} close_at_unload;

std::string PeerKey(const RpcCall& call) {
  std::string key =
      call.via_proxy ? "proxy " + ProxyAddressText(call.proxy) + " " + Quoted(call.proxy.user) + " "
                     : std::string("direct ");
  key += EndpointText(call);
  key += ' ';
  key += call.server;
  return key;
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

void BeginConnectionReuse(RpcCall* call) {
  ReadEnvironmentOnce();
  const Options& o = TheOptions();
  call->may_keep_connection = o.reuse.load(std::memory_order_relaxed);
  call->may_send_first = call->may_keep_connection && o.echo_reuse.load(std::memory_order_relaxed);
}

bool TakeIdleConnection(RpcCall* call) {
  if (!call->may_keep_connection) return false;
  const std::uint64_t idle_limit_ms = TheOptions().idle_ms.load(std::memory_order_relaxed);
  const std::string key = PeerKey(*call);
  Pool& pool = ThePool();
  // Each candidate is checked outside the lock; a dead one sends the search on.
  for (;;) {
    std::list<Idle> expired;  // closed when it goes, outside the lock
    std::list<Idle> taken;
    const std::uint64_t now = MonotonicMs();
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      for (auto it = pool.idle.begin(); it != pool.idle.end();) {
        const auto next = std::next(it);
        if (now - it->since_ms > idle_limit_ms) expired.splice(expired.end(), pool.idle, it);
        it = next;
      }
      // The most recent first: the one the peer is least likely to have given up on.
      for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
        if (it->key != key) continue;
        taken.splice(taken.end(), pool.idle, std::next(it).base());
        break;
      }
    }
    if (!expired.empty() && call->trace.on) {
      TraceLine(call->trace, "idle-closed")
          .Number("count", expired.size())
          .Text("why", "idle-limit");
    }
    expired.clear();
    if (taken.empty()) return false;
    Idle& idle = taken.front();
    const std::uint64_t idle_ms = now - idle.since_ms;
    // An idle connection has nothing to read: one that reads as ready was closed by
    // the peer or a middlebox, or holds bytes nobody asked for, which would be taken
    // for the next answer.
    if (WaitReadable(idle.socket, 0)) {
      if (call->trace.on) {
        TraceLine(call->trace, "idle-closed")
            .Text("address", EndpointText(*call))
            .Number("idle_ms", idle_ms)
            .Text("why", "closed-or-stray-bytes");
      }
      continue;
    }
    if (call->trace.on) {
      TraceLine(call->trace, "connect")
          .Text("address", EndpointText(*call))
          .Text("connection", "reused")
          .Number("idle_ms", idle_ms);
    }
    call->connection_echo = std::move(idle.echo_text);
    call->stream_socket = idle.socket;
    idle.socket = kInvalidSocket;
    call->reused_unanswered = true;
    return true;
  }
}

bool StartsWithRequest(RpcCall* call) {
  if (!call->may_send_first || !call->reused_unanswered || call->connection_echo.empty()) {
    return false;
  }
  call->echo_text = call->connection_echo;
  call->sent_first = true;
  return true;
}

bool MayReplaceStaleConnection(const RpcCall& call) {
  return call.reused_unanswered && !call.replaced_connection && call.answer_bytes == 0 &&
         !TimeExpired(call);
}

int ReplaceStaleConnection(RpcCall* call, const char* why) {
  call->reused_unanswered = false;
  call->replaced_connection = true;
  call->sent_first = false;
  call->connection_echo.clear();
  call->echo_text.clear();
  call->pending.remove_if([](const PendingRequest& r) { return r.is_hello; });
  return ConnectAgain(
      call, why,
      "the reused connection to " + PeerText(*call) + " was closed while idle, and a new one ");
}

void ReleaseConnection(RpcCall* call, bool succeeded) {
  if (call->stream_socket == kInvalidSocket) return;
  const std::uint32_t idle_ms = TheOptions().idle_ms.load(std::memory_order_relaxed);
  const bool keep = succeeded && call->may_keep_connection &&
                    TheOptions().reuse.load(std::memory_order_relaxed) && idle_ms > 0 &&
                    !call->connection_closing && !call->stray_bytes && call->pending.empty();
  if (!keep) {
    CloseSocket(&call->stream_socket);
    return;
  }
  // Made whole before the socket moves into it; only splices, which cannot fail, follow.
  std::list<Idle> node(1);
  Idle& idle = node.front();
  idle.key = PeerKey(*call);
  idle.echo_text = call->echo_text;
  idle.since_ms = MonotonicMs();
  idle.socket = call->stream_socket;
  call->stream_socket = kInvalidSocket;
  std::list<Idle> evicted;  // closed when it goes, outside the lock
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.unloaded) {
    evicted.splice(evicted.end(), node);
    return;
  }
  std::size_t same_peer = 1;
  for (const Idle& i : pool.idle) same_peer += i.key == idle.key ? 1u : 0u;
  // Over a limit, the oldest goes: of this peer, then of the process.
  for (auto it = pool.idle.begin(); same_peer > kMostIdlePerPeer && it != pool.idle.end();) {
    const auto next = std::next(it);
    if (it->key == idle.key) {
      evicted.splice(evicted.end(), pool.idle, it);
      --same_peer;
    }
    it = next;
  }
  pool.idle.splice(pool.idle.end(), node);
  while (pool.idle.size() > kMostIdle) evicted.splice(evicted.end(), pool.idle, pool.idle.begin());
}

void CloseIdleConnections() {
  std::list<Idle> closing;  // closed when it goes, outside the lock
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  closing.splice(closing.end(), pool.idle);
}

}  // namespace tarvo
