#include "tools/service/budget.h"

#include <vector>

namespace tarvo::tools {

bool ByteBudget::TryTake(std::uint64_t n) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids overflow in held + n. Take() may have pushed held past the
    // limit: with limit 100 and held 120, a request for 10 is refused because 120 > 90. A failed
    // exchange reloads held, so the test runs again on the new value.
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

bool BudgetShare::TrySet(std::uint64_t bytes) {
  if (bytes > bytes_) {
    if (!budget_->TryTake(bytes - bytes_)) return false;
  } else {
    budget_->Give(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

void BudgetShare::Set(std::uint64_t bytes) {
  if (bytes > bytes_) {
    budget_->Take(bytes - bytes_);
  } else {
    budget_->Give(bytes_ - bytes);
  }
  bytes_ = bytes;
}

ConnectionSlots::Admission ConnectionSlots::Admit(const std::shared_ptr<Slot>& slot,
                                                  std::size_t* count) {
  std::shared_ptr<Slot> evicted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = per_address_.find(slot->address);
    const std::size_t from_address = it == per_address_.end() ? 0 : it->second;
    if (from_address >= max_per_address_) {
      *count = from_address;
      return Admission::kTooManyFromAddress;
    }
    if (admitted_ >= max_total_) {
      if (!idle_.empty()) {
        evicted = idle_.front();
      } else {
        evicted = SlowestIncompleteLocked();
        if (!evicted) {
          *count = admitted_;
          return Admission::kTooMany;
        }
        evicted->evicted_slow = true;
      }
      ReleaseLocked(evicted.get());
    }
    ++admitted_;
    ++per_address_[slot->address];
  }
  if (evicted && evicted->evict) evicted->evict();
  return Admission::kAdmitted;
}

void ConnectionSlots::Idle(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->released || slot->idle) return;
  slot->idle = true;
  slot->idle_at = idle_.insert(idle_.end(), slot);
}

bool ConnectionSlots::Busy(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->released) return false;
  if (slot->idle) {
    idle_.erase(slot->idle_at);
    slot->idle = false;
  }
  return true;
}

void ConnectionSlots::Release(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReleaseLocked(slot.get());
}

// How many of the requests incomplete longest are weighed against each other.
constexpr std::size_t kSlowCandidates = 8;

std::shared_ptr<Slot> ConnectionSlots::SlowestIncompleteLocked() {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Slot> slowest;
  double slowest_rate = 0;
  std::size_t seen = 0;
  for (auto it = incomplete_.begin(); it != incomplete_.end() && seen < kSlowCandidates;
       ++it, ++seen) {
    const auto age = now - (*it)->began;
    if (age < slow_age_) break;  // the rest began later still
    const double rate = static_cast<double>((*it)->received.load(std::memory_order_relaxed)) /
                        std::chrono::duration<double>(age).count();
    if (!slowest || rate < slowest_rate) {
      slowest = *it;
      slowest_rate = rate;
    }
  }
  return slowest;
}

void ConnectionSlots::Begin(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->released || slot->incomplete) return;
  slot->incomplete = true;
  slot->began = std::chrono::steady_clock::now();
  slot->received.store(0, std::memory_order_relaxed);
  slot->incomplete_at = incomplete_.insert(incomplete_.end(), slot);
}

void ConnectionSlots::Complete(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slot->incomplete) return;
  slot->incomplete = false;
  incomplete_.erase(slot->incomplete_at);
}

void ConnectionSlots::Partial(const std::shared_ptr<Slot>& slot, std::uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot->released) return;
  slot->partial_bytes = bytes;
  // A repeated call updates the bytes but keeps the slot's place, so the order is by when each
  // stall began.
  if (!slot->partial) {
    slot->partial = true;
    slot->partial_at = partial_.insert(partial_.end(), slot);
  }
}

void ConnectionSlots::Whole(const std::shared_ptr<Slot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!slot->partial) return;
  slot->partial = false;
  partial_.erase(slot->partial_at);
}

bool ConnectionSlots::ShedPartials(std::uint64_t bytes, const std::shared_ptr<Slot>& keep) {
  std::vector<std::shared_ptr<Slot>> shed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint64_t freed = 0;
    // With partials of 3000, 5000 and 9000 bytes and 6000 wanted, the first two go (8000 freed)
    // and the third stays.
    for (auto it = partial_.begin(); it != partial_.end() && freed < bytes;) {
      if (*it == keep) {
        ++it;
        continue;
      }
      shed.push_back(*it);
      freed += (*it)->partial_bytes;
      (*it)->partial = false;
      it = partial_.erase(it);
    }
  }
  // Each closes on its own loop; the bytes come back when it has.
  for (auto& s : shed)
    if (s->evict) s->evict();
  return !shed.empty();
}

void ConnectionSlots::ReleaseLocked(Slot* slot) {
  if (slot->partial) {
    slot->partial = false;
    partial_.erase(slot->partial_at);
  }
  if (slot->incomplete) {
    slot->incomplete = false;
    incomplete_.erase(slot->incomplete_at);
  }
  if (slot->released) return;
  slot->released = true;
  if (slot->idle) {
    slot->idle = false;
    idle_.erase(slot->idle_at);  // may drop the last reference but the caller's
  }
  --admitted_;
  const auto it = per_address_.find(slot->address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

std::size_t ConnectionSlots::admitted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return admitted_;
}

}  // namespace tarvo::tools
