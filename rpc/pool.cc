#include "rpc/pool.h"

#include <atomic>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <utility>

#include "net/socket.h"
#include "platform/fork_generation.h"

namespace tarvo {
namespace {

// The most idle connections kept under one key, and in the process.
constexpr std::size_t kMostIdlePerPeer = 4;
constexpr std::size_t kMostIdle = 16;

// One idle connection. Its Connection owns the socket: one that leaves the pool by
// any path, an exception included, is closed.
struct Idle {
  Connection conn;
  std::uint64_t since_ms = 0;  // MonotonicMs() when it became idle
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

}  // namespace

Connection TakeIdle(const std::string& key, std::uint64_t idle_limit_ms, PoolTakeObserver* observer,
                    std::uint64_t* idle_ms) {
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
        if (it->conn.key != key) continue;
        taken.splice(taken.end(), pool.idle, std::next(it).base());
        break;
      }
    }
    if (!expired.empty()) observer->ClosedPastIdleLimit(expired.size());
    expired.clear();
    if (taken.empty()) return Connection();
    Idle& idle = taken.front();
    *idle_ms = now - idle.since_ms;
    // An idle connection has nothing to read: one that reads as ready was closed by
    // the peer or a middlebox, or holds bytes nobody asked for, which would be taken
    // for the next answer.
    if (WaitReadable(idle.conn.socket, 0)) {
      observer->ClosedDead(*idle_ms);
      continue;
    }
    // Taken anew: it has not answered the taker yet.
    idle.conn.reused = true;
    idle.conn.answered = false;
    idle.conn.answer_bytes = 0;
    idle.conn.idle_ms = *idle_ms;
    return std::move(idle.conn);
  }
}

void GiveIdle(Connection conn) {
  // Made whole before the connection moves into it; only splices, which cannot fail,
  // follow.
  std::list<Idle> node(1);
  Idle& idle = node.front();
  idle.since_ms = MonotonicMs();
  idle.conn = std::move(conn);
  std::list<Idle> evicted;  // closed when it goes, outside the lock
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (pool.unloaded) {
    evicted.splice(evicted.end(), node);
    return;
  }
  const std::string& key = idle.conn.key;
  std::size_t same_peer = 1;
  for (const Idle& i : pool.idle) same_peer += i.conn.key == key ? 1u : 0u;
  // Over a limit, the oldest goes: of this key, then of the process.
  for (auto it = pool.idle.begin(); same_peer > kMostIdlePerPeer && it != pool.idle.end();) {
    const auto next = std::next(it);
    if (it->conn.key == key) {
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
