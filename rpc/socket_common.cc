// The OS-independent half of the socket operations: the address filter, and a name
// lookup bounded by the call's time limit.
//
// The resolver gives no way to bound its own wait (its retries and time-outs come
// from the machine's configuration: tens of seconds, minutes with some settings), and
// the calls that do take a time-out (getaddrinfo_a, GetAddrInfoExW) sort the answer,
// which changes the order the address filter walks. So the blocking lookup runs on a
// helper thread, and the call waits for its answer only until its deadline. A lookup
// the call stopped waiting for finishes on its own and its answer is dropped. Calls
// that ask for the same name while its lookup is still running wait for that lookup
// rather than start another, so that a resolver that never answers costs one thread
// per distinct name, not one per call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rpc/lookup_testing.h"
#include "rpc/socket.h"
#include "rpc/socket_os.h"

namespace tarvo {
namespace {

using Addresses = std::vector<std::array<std::uint8_t, 4>>;

std::atomic<LookupFunction> lookup_for_testing{nullptr};

// The system's resolver, or the one a test put in its place.
bool AskResolver(const char* name, Addresses* out) {
  const LookupFunction lookup = lookup_for_testing.load(std::memory_order_acquire);
  return lookup != nullptr ? lookup(name, out) : LookupIpv4(name, out);
}

// The service is never on a private, loopback or unassigned network; such answers
// come from a hijacked or misconfigured resolver and are passed over when a public
// address is also offered.
const char* RejectionRule(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return "unassigned";
  if (a == 127) return "loopback";
  if (a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return "private";
  if (a == 5 || a == 11) return "reserved";
  return nullptr;
}

bool IsRejected(std::uint8_t a, std::uint8_t b) { return RejectionRule(a, b) != nullptr; }

// "a.b.c.d" with four decimal numbers of at most 255, no sign, no leading zero: the
// only form that is certainly an address and not a name.
bool ParseDottedQuad(const char* text, std::array<std::uint8_t, 4>* out) {
  std::array<std::uint8_t, 4> a{};
  const char* p = text;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    unsigned value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 3 || (digits == 2 && value == 0)) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    if (value > 255) return false;
    a[part] = static_cast<std::uint8_t>(value);
  }
  if (*p != '\0') return false;
  *out = a;
  return true;
}

// One lookup running on a helper thread, shared by the calls waiting for it and by
// the thread itself.
struct Lookup {
  std::string name;
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;
  bool ok = false;
  Addresses addresses;
};

// The lookups still running, by name. Never destroyed: a helper thread may still use
// it while the process exits.
struct RunningLookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>> by_name;
};
RunningLookups& Running() {
  static RunningLookups* const running = new RunningLookups;
  return *running;
}

void RunLookup(const std::shared_ptr<Lookup>& lookup) {
  Addresses addresses;
  const bool ok = AskResolver(lookup->name.c_str(), &addresses);
  {
    // Gone from the table first: a call that starts after the answer asks afresh.
    RunningLookups& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    const auto it = running.by_name.find(lookup->name);
    if (it != running.by_name.end() && it->second == lookup) running.by_name.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->ok = ok;
    lookup->addresses = std::move(addresses);
    lookup->answered = true;
  }
  lookup->answered_cv.notify_all();
}

// LookupIpv4, waiting for the answer until `deadline_ms` at most; *answered tells
// whether the resolver answered in time.
bool LookupIpv4Until(const char* name, std::uint64_t deadline_ms, Addresses* out,
                     bool* answered_in_time) {
  *answered_in_time = false;
  std::shared_ptr<Lookup> lookup;
  std::thread helper;  // set when this call started the lookup
  {
    RunningLookups& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    const auto it = running.by_name.find(name);
    if (it != running.by_name.end()) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<Lookup>();
      lookup->name = name;
      if (!StartHelperThread([lookup] { RunLookup(lookup); }, &helper)) {
        *answered_in_time = true;  // no lookup could be started: a failure, not a wait
        return false;
      }
      running.by_name.emplace(lookup->name, lookup);
    }
  }
  bool ok = false;
  bool answered = false;
  {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    answered = WaitForHelper(lookup->answered_cv, lock, deadline_ms,
                             [&lookup] { return lookup->answered; });
    if (answered) {
      ok = lookup->ok;
      *out = lookup->addresses;
    }
  }
  FinishWaitingFor(&helper, answered);
  *answered_in_time = answered;
  return answered && ok;
}

}  // namespace

bool IsDottedQuad(const char* name) {
  std::array<std::uint8_t, 4> ignored{};
  return name != nullptr && ParseDottedQuad(name, &ignored);
}

const char* AddressFilterRule(const std::array<std::uint8_t, 4>& address) {
  return RejectionRule(address[0], address[1]);
}

void SetLookupForTesting(LookupFunction lookup) {
  lookup_for_testing.store(lookup, std::memory_order_release);
}

bool ChooseServerAddress(const Addresses& addresses, std::array<std::uint8_t, 4>* chosen) {
  if (addresses.empty()) return false;
  for (const auto& a : addresses) {
    if (!IsRejected(a[0], a[1])) {
      *chosen = a;
      return true;
    }
    std::printf("addr %u.%u.%u.%u not good...\n", a[0], a[1], a[2], a[3]);
  }
  *chosen = addresses.front();
  return true;
}

namespace {

void Resolve(const char* name, std::uint16_t port, StreamAddress* out, std::uint64_t deadline_ms,
             ResolveReport* report, bool filter) {
  out->port_be = HostToNetwork16(port);
  out->address_be = 0;
  if (name == nullptr) return;
  Addresses addresses;
  std::array<std::uint8_t, 4> numeric{};
  bool found;
  bool answered = true;
  const bool is_numeric = ParseDottedQuad(name, &numeric);
  if (is_numeric) {
    // A dotted-quad address is its own answer: the resolver would return just that
    // address, after reading its configuration files on every call.
    addresses.assign(1, numeric);
    found = true;
  } else if (deadline_ms == UINT64_MAX) {
    found = AskResolver(name, &addresses);
  } else {
    found = LookupIpv4Until(name, deadline_ms, &addresses, &answered);
  }
  std::array<std::uint8_t, 4> chosen{};
  if (found && !filter && !addresses.empty()) {
    out->address_be = AddressToNetwork(addresses.front());
  } else if (found && filter && ChooseServerAddress(addresses, &chosen)) {
    out->address_be = AddressToNetwork(chosen);
  }
  if (report != nullptr) {
    report->numeric = is_numeric;
    report->answered = answered;
    report->found = found;
    if (found) report->answers = std::move(addresses);
  }
}

}  // namespace

void ResolveServer(const char* name, std::uint16_t port, StreamAddress* out,
                   std::uint64_t deadline_ms, ResolveReport* report) {
  Resolve(name, port, out, deadline_ms, report, /*filter=*/true);
}

void ResolveProxyHost(const char* name, std::uint16_t port, StreamAddress* out,
                      std::uint64_t deadline_ms, ResolveReport* report) {
  Resolve(name, port, out, deadline_ms, report, /*filter=*/false);
}

}  // namespace tarvo
