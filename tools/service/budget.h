// The service's two shared budgets: the bytes its connections hold, and the
// connection slots.
//
// ByteBudget: every byte a connection holds (what it has read of a request,
// the room its body will take, its unsent answer, what it keeps between
// requests) is charged here while held and given back when freed, also on
// every way a connection ends. A charge that would pass the limit is refused
// and the caller answers 503.
//
// ConnectionSlots: admitted connections in total and per client address, and
// which of them are idle (waiting for a request with none of it read), oldest
// first, so that at the cap an idle one is closed to make room instead of
// refusing a new one. With none idle, the slowest of the requests that have been
// incomplete longest makes room instead: connections that send their heads or
// bodies a byte at a time cannot hold every slot.
//
// Thread safety: both are shared by every event loop; every member may be
// called from any thread.
#ifndef TARVO_TOOLS_SERVICE_BUDGET_H_
#define TARVO_TOOLS_SERVICE_BUDGET_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::tools {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}

  // Takes `n` bytes if they fit; false (and nothing taken) when they do not.
  bool TryTake(std::uint64_t n);
  // Takes `n` bytes even past the limit: for an answer, which takes the place
  // of the request it answers.
  void Take(std::uint64_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// One connection's share of a ByteBudget; gives everything back when
// destroyed. Used from the connection's own loop only.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget* budget) : budget_(budget) {}
  ~BudgetShare() { Set(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Makes the share `bytes`: grows it if the budget has room (false and
  // unchanged when it has not), shrinks it always.
  bool TrySet(std::uint64_t bytes);
  // Makes the share `bytes`, past the limit if need be.
  void Set(std::uint64_t bytes);

  std::uint64_t bytes() const { return bytes_; }

 private:
  ByteBudget* budget_;
  std::uint64_t bytes_ = 0;
};

// What the slots keep of one admitted connection.
struct Slot {
  explicit Slot(std::string a) : address(std::move(a)) {}
  const std::string address;
  // Closes the connection from any thread (posts to its loop); set before
  // the slot is first idle.
  std::function<void()> evict;
  // Guarded by the slots' mutex:
  bool idle = false;
  bool released = false;  // the slot is free (closed, or evicted)
  std::list<std::shared_ptr<Slot>>::iterator idle_at;
  bool partial = false;             // a request is stalled half received
  std::uint64_t partial_bytes = 0;  // what that request holds of the budget
  std::list<std::shared_ptr<Slot>>::iterator partial_at;
  bool incomplete = false;  // a request is being read
  std::chrono::steady_clock::time_point began{};
  std::list<std::shared_ptr<Slot>>::iterator incomplete_at;
  bool evicted_slow = false;  // given up for a new connection while incomplete
  // The bytes of that request so far; its connection writes it without the lock.
  std::atomic<std::uint64_t> received{0};
};

class ConnectionSlots {
 public:
  // A request incomplete for less than `slow_age` is never closed to make room.
  ConnectionSlots(std::size_t max_total, std::size_t max_per_address,
                  std::chrono::steady_clock::duration slow_age)
      : max_total_(max_total), max_per_address_(max_per_address), slow_age_(slow_age) {}

  enum class Admission { kAdmitted, kTooMany, kTooManyFromAddress };

  // Takes a slot for `slot`. At the total cap the oldest idle connection, if
  // any, gives up its slot (it is released here and its `evict` called); else
  // the slowest (fewest bytes a second) of the few requests incomplete longest,
  // if one has been so for `slow_age`.
  // *count is what the refusing limit counted.
  Admission Admit(const std::shared_ptr<Slot>& slot, std::size_t* count);

  // The connection waits for a request: it may be evicted from now on.
  void Idle(const std::shared_ptr<Slot>& slot);
  // A request has begun: false when the slot was already given up (the
  // connection is being evicted and must close).
  bool Busy(const std::shared_ptr<Slot>& slot);
  // The connection has closed; a second call does nothing.
  void Release(const std::shared_ptr<Slot>& slot);

  // A request has begun on the connection; Complete() once it is whole.
  void Begin(const std::shared_ptr<Slot>& slot);
  void Complete(const std::shared_ptr<Slot>& slot);

  // The connection's request is still incomplete after a read, holding
  // `bytes` of the byte budget; Whole() when it is complete again.
  void Partial(const std::shared_ptr<Slot>& slot, std::uint64_t bytes);
  void Whole(const std::shared_ptr<Slot>& slot);
  // Frees the byte budget for a new request of `bytes` by closing the partial
  // requests that have waited longest (never `keep`), until they hold that
  // much; false when there was none to close.
  bool ShedPartials(std::uint64_t bytes, const std::shared_ptr<Slot>& keep);

  std::size_t admitted() const;

 private:
  void ReleaseLocked(Slot* slot);
  std::shared_ptr<Slot> SlowestIncompleteLocked();

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  const std::chrono::steady_clock::duration slow_age_;
  mutable std::mutex mutex_;
  std::size_t admitted_ = 0;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::list<std::shared_ptr<Slot>> idle_;     // oldest first
  std::list<std::shared_ptr<Slot>> partial_;  // oldest first
  std::list<std::shared_ptr<Slot>> incomplete_;  // begun longest ago first
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_BUDGET_H_
