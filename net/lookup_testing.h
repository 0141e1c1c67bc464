// For tests only: puts a lookup of the test's own under ResolveServer in place of the
// system's resolver, so that tests can script answers, failures and a resolver that
// never answers without reaching the machine's name service.
#ifndef TARVO_NET_LOOKUP_TESTING_H_
#define TARVO_NET_LOOKUP_TESTING_H_

#include <array>
#include <cstdint>
#include <vector>

namespace tarvo {

// Fills `out` with the IPv4 answers for `name` in the resolver's order; false when the
// lookup fails. Called on the thread that runs the lookup.
using LookupFunction = bool (*)(const char* name, std::vector<std::array<std::uint8_t, 4>>* out);

// As LookupFunction for the IPv6 answers, each as its sixteen bytes.
using Lookup6Function = bool (*)(const char* name, std::vector<std::array<std::uint8_t, 16>>* out);

// Lookups started from now on go to `lookup` (IPv4) and `lookup6` (IPv6); a family
// without a function then has no answers. Both null restore the system's resolver.
void SetLookupForTesting(LookupFunction lookup, Lookup6Function lookup6 = nullptr);

}  // namespace tarvo

#endif  // TARVO_NET_LOOKUP_TESTING_H_
