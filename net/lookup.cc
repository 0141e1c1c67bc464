// Name lookups: the choice of addresses by the filter, and a lookup of both families
// bounded by the call's time limit.
//
// The resolver gives no way to bound its own wait (its retries and time-outs come
// from the machine's configuration: tens of seconds, minutes with some settings), and
// the calls that do take a time-out (getaddrinfo_a, GetAddrInfoExW) sort the answer,
// which changes the order the address filter walks. So the blocking lookups (one per
// family, each on a helper thread of its own, so that neither waits for the other)
// run beside the call, and the call waits for its answer only until its deadline. A lookup
// the call stopped waiting for finishes on its own and its answer is dropped. Calls
// that ask for the same name while its lookup is still running wait for that lookup
// rather than start another, so that a resolver that never answers costs one thread
// per family and distinct name, not one per call.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/lookup_testing.h"
#include "net/socket.h"
#include "net/socket_os.h"
#include "platform/helper_thread.h"

namespace tarvo {
namespace {

using Addresses = std::vector<std::array<std::uint8_t, 4>>;
using Addresses6 = std::vector<std::array<std::uint8_t, 16>>;

std::atomic<LookupFunction> lookup_for_testing{nullptr};
std::atomic<Lookup6Function> lookup6_for_testing{nullptr};
std::atomic<bool> testing_lookups{false};

// The system's resolver, or the ones a test put in its place. While a test has put
// one in place, a family it gave no function for has no answers: a test's lookup
// never reaches the machine's resolver.
bool AskResolver(const char* name, Addresses* out) {
  const LookupFunction lookup = lookup_for_testing.load(std::memory_order_acquire);
  if (lookup != nullptr) return lookup(name, out);
  return !testing_lookups.load(std::memory_order_acquire) && LookupIpv4(name, out);
}
bool AskResolver6(const char* name, Addresses6* out) {
  const Lookup6Function lookup = lookup6_for_testing.load(std::memory_order_acquire);
  if (lookup != nullptr) return lookup(name, out);
  return !testing_lookups.load(std::memory_order_acquire) && LookupIpv6(name, out);
}

// What the lookups of one name found: the IPv4 answers, then the IPv6 ones.
struct Answers {
  bool answered = false;  // both families answered, or one with addresses and the wait ran out
  bool found = false;     // some family had addresses
  std::vector<IpAddress> addresses;
};

void AppendAnswers(const Addresses& v4, const Addresses6& v6, Answers* out) {
  for (const auto& a : v4) out->addresses.push_back(IpAddress::FromIpv4(a));
  for (const auto& a : v6) out->addresses.push_back(IpAddress::FromIpv6(a));
  out->found = !out->addresses.empty();
}

// One family's lookup of a name on a helper thread.
struct FamilyLookup {
  bool answered = false;
  bool ok = false;
};

// The lookups of one name running on helper threads, shared by the calls waiting for
// them and by the threads themselves.
struct Lookup {
  std::string name;
  std::string key;  // in RunningLookups
  std::mutex mutex;
  std::condition_variable answered_cv;
  FamilyLookup v4, v6;
  Addresses v4_addresses;
  Addresses6 v6_addresses;
  int running = 0;  // helper threads not yet done
  bool AnyFound() const { return (v4.answered && v4.ok) || (v6.answered && v6.ok); }
  bool BothAnswered() const { return v4.answered && v6.answered; }
};

// The lookups still running, by name and families. Never destroyed: a helper thread may still use
// it while the process exits.
struct RunningLookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>> by_name;
};
RunningLookups& Running() {
  static RunningLookups* const running = new RunningLookups;
  return *running;
}

// Records one family's answer; the last helper to finish takes the name off the table,
// so that a call that starts after both answers asks afresh.
void Finish(const std::shared_ptr<Lookup>& lookup, bool v6, bool ok, Addresses v4_found,
            Addresses6 v6_found) {
  bool last;
  {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    last = --lookup->running == 0;
  }
  if (last) {
    RunningLookups& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    const auto it = running.by_name.find(lookup->key);
    if (it != running.by_name.end() && it->second == lookup) running.by_name.erase(it);
  }
  {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    FamilyLookup& family = v6 ? lookup->v6 : lookup->v4;
    family.ok = ok;
    if (v6) {
      lookup->v6_addresses = std::move(v6_found);
    } else {
      lookup->v4_addresses = std::move(v4_found);
    }
    family.answered = true;
  }
  lookup->answered_cv.notify_all();
}

void RunLookup4(const std::shared_ptr<Lookup>& lookup) {
  Addresses addresses;
  const bool ok = AskResolver(lookup->name.c_str(), &addresses) && !addresses.empty();
  Finish(lookup, false, ok, std::move(addresses), {});
}

void RunLookup6(const std::shared_ptr<Lookup>& lookup) {
  Addresses6 addresses;
  const bool ok = AskResolver6(lookup->name.c_str(), &addresses) && !addresses.empty();
  Finish(lookup, true, ok, {}, std::move(addresses));
}

// The lookups of `name` (IPv4, and IPv6 when `with_ipv6`), waiting for their answers
// until `deadline_ms` at most, and for the second family only kResolutionDelayMs once
// the first has found addresses.
void LookupUntil(const char* name, bool with_ipv6, std::uint64_t deadline_ms, Answers* out) {
  std::shared_ptr<Lookup> lookup;
  std::thread helper4, helper6;  // set when this call started the lookups
  {
    // Keyed by the families asked for too: a proxy's lookup asks for IPv4 alone.
    const std::string key = std::string(with_ipv6 ? "46 " : "4 ") + name;
    RunningLookups& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    const auto it = running.by_name.find(key);
    if (it != running.by_name.end()) {
      lookup = it->second;
    } else {
      lookup = std::make_shared<Lookup>();
      lookup->name = name;
      lookup->key = key;
      lookup->running = with_ipv6 ? 2 : 1;
      lookup->v6.answered = !with_ipv6;
      if (!platform::StartHelperThread([lookup] { RunLookup4(lookup); }, &helper4)) {
        out->answered = true;  // no lookup could be started: a failure, not a wait
        return;
      }
      bool listed = true;
      if (with_ipv6 && !platform::StartHelperThread([lookup] { RunLookup6(lookup); }, &helper6)) {
        // The IPv4 lookup goes on alone, as if IPv6 had no answer.
        std::lock_guard<std::mutex> family_lock(lookup->mutex);
        lookup->v6.answered = true;
        listed = --lookup->running != 0;
      }
      // The helpers take the name off the table under its lock, after this.
      if (listed) running.by_name.emplace(key, lookup);
    }
  }
  Addresses v4;
  Addresses6 v6;
  bool v4_answered, v6_answered;
  {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    platform::WaitForHelper(lookup->answered_cv, lock, deadline_ms,
                            [&lookup] { return lookup->BothAnswered() || lookup->AnyFound(); });
    if (!lookup->BothAnswered() && lookup->AnyFound()) {
      const std::uint64_t now = MonotonicMs();
      const std::uint64_t until = now < deadline_ms && deadline_ms - now > kResolutionDelayMs
                                      ? now + kResolutionDelayMs
                                      : deadline_ms;
      platform::WaitForHelper(lookup->answered_cv, lock, until,
                              [&lookup] { return lookup->BothAnswered(); });
    }
    v4_answered = lookup->v4.answered;
    v6_answered = lookup->v6.answered;
    if (v4_answered && lookup->v4.ok) v4 = lookup->v4_addresses;
    if (v6_answered && lookup->v6.ok) v6 = lookup->v6_addresses;
    out->answered = (v4_answered && v6_answered) || lookup->AnyFound();
  }
  platform::FinishWaitingFor(&helper4, v4_answered);
  platform::FinishWaitingFor(&helper6, v6_answered);
  AppendAnswers(v4, v6, out);
}

void Resolve(const char* name, std::uint16_t port, StreamAddress* out, std::uint64_t deadline_ms,
             ResolveReport* report, bool filter) {
  out->port_be = HostToNetwork16(port);
  out->ip = IpAddress();
  if (name == nullptr) return;
  Answers answers;
  IpAddress written;
  const ServerTextKind kind = ParseServerText(name, &written);
  if (kind == ServerTextKind::kAddress) {
    // An address written out is its own answer: the resolver would return just that
    // address, after reading its configuration files on every call.
    answers.answered = answers.found = true;
    answers.addresses.assign(1, written);
  } else if (kind == ServerTextKind::kMalformedAddress) {
    answers.answered = true;  // no resolver could answer it
  } else if (!filter) {
    // A proxy as today: its IPv4 answers alone, the first one taken.
    Addresses v4;
    if (deadline_ms == UINT64_MAX) {
      answers.answered = true;
      if (AskResolver(name, &v4)) AppendAnswers(v4, {}, &answers);
    } else {
      LookupUntil(name, /*with_ipv6=*/false, deadline_ms, &answers);
    }
  } else if (deadline_ms == UINT64_MAX) {
    Addresses v4;
    Addresses6 v6;
    if (!AskResolver(name, &v4)) v4.clear();
    if (!AskResolver6(name, &v6)) v6.clear();
    answers.answered = true;
    AppendAnswers(v4, v6, &answers);
  } else {
    LookupUntil(name, /*with_ipv6=*/true, deadline_ms, &answers);
  }
  std::vector<IpAddress> chosen;
  if (answers.found && !filter) {
    chosen.assign(1, answers.addresses.front());
  } else if (answers.found) {
    chosen = ChooseServerAddresses(answers.addresses);
  }
  std::vector<StreamAddress> candidates;
  for (const IpAddress& ip : chosen) {
    if (ip.IsUnspecified()) continue;
    StreamAddress a;
    a.port_be = out->port_be;
    a.ip = ip;
    candidates.push_back(a);
  }
  if (!candidates.empty()) *out = candidates.front();
  if (report != nullptr) {
    report->numeric = kind == ServerTextKind::kAddress;
    report->malformed = kind == ServerTextKind::kMalformedAddress;
    report->answered = answers.answered;
    report->found = answers.found;
    report->answers = std::move(answers.addresses);
    report->candidates = std::move(candidates);
  }
}

}  // namespace

bool IsDottedQuad(const char* name) {
  IpAddress address;
  return name != nullptr && ParseServerText(name, &address) == ServerTextKind::kAddress &&
         address.is_ipv4() && std::strchr(name, ':') == nullptr;
}

const char* AddressFilterRule(const std::array<std::uint8_t, 4>& address) {
  return AddressFilterRule(IpAddress::FromIpv4(address));
}

void SetLookupForTesting(LookupFunction lookup, Lookup6Function lookup6) {
  testing_lookups.store(lookup != nullptr || lookup6 != nullptr, std::memory_order_release);
  lookup6_for_testing.store(lookup6, std::memory_order_release);
  lookup_for_testing.store(lookup, std::memory_order_release);
}

std::vector<IpAddress> ChooseServerAddresses(const std::vector<IpAddress>& answers) {
  std::vector<IpAddress> chosen;
  if (answers.empty()) return chosen;
  const IpAddress* taken4 = nullptr;
  const IpAddress* taken6 = nullptr;
  for (const IpAddress::Family family : {IpAddress::Family::kIpv4, IpAddress::Family::kIpv6}) {
    const IpAddress*& taken = family == IpAddress::Family::kIpv4 ? taken4 : taken6;
    for (const IpAddress& a : answers) {
      if (a.family != family) continue;
      if (AddressFilterRule(a) == nullptr) {
        taken = &a;
        break;
      }
      std::printf("addr %s not good...\n", IpText(a).c_str());
    }
  }
  if (taken6 != nullptr) chosen.push_back(*taken6);
  if (taken4 != nullptr) chosen.push_back(*taken4);
  if (chosen.empty()) {
    const IpAddress* first = &answers.front();
    for (const IpAddress& a : answers) {
      if (a.is_ipv4()) {
        first = &a;
        break;
      }
    }
    chosen.push_back(*first);
  }
  return chosen;
}

void ResolveServer(const char* name, std::uint16_t port, StreamAddress* out,
                   std::uint64_t deadline_ms, ResolveReport* report) {
  Resolve(name, port, out, deadline_ms, report, /*filter=*/true);
}

void ResolveProxyHost(const char* name, std::uint16_t port, StreamAddress* out,
                      std::uint64_t deadline_ms, ResolveReport* report) {
  Resolve(name, port, out, deadline_ms, report, /*filter=*/false);
}

}  // namespace tarvo
