#include <array>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include "tests/loopback.h"

namespace tarvo::testing {
namespace {

constexpr int kClaimHost = 254;
constexpr int kOctets = 254;  // B from 1 to 254; 0 is left to tools and benchmarks

struct Claim {
  std::array<std::string, kClaimHost> texts;  // [n]: "127.B.0.n"
  SocketHandle socket = kInvalidSocket;       // held until the process ends
};

std::string Address(int octet, int host) {
  return "127." + std::to_string(octet) + ".0." + std::to_string(host);
}

const Claim& TheClaim() {
  static const Claim* const claim = [] {
    auto* c = new Claim;  // never freed: the claim lasts as long as the process
    std::random_device device;
    const auto salt =
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    const int start = static_cast<int>((device() ^ salt) % kOctets);
    int octet = start + 1;
    for (int i = 0; i < kOctets; ++i) {
      const int candidate = (start + i) % kOctets + 1;
      const std::string ip = Address(candidate, kClaimHost);
      c->socket = ListenExclusive(ip.c_str(), 80);
      if (c->socket != kInvalidSocket) {
        octet = candidate;
        break;
      }
    }
    // Claiming fails only where port 80 cannot be bound at all; the tests' own
    // listens then fail and say so.
    for (int n = 0; n < kClaimHost; ++n) c->texts[n] = Address(octet, n);
    return c;
  }();
  return *claim;
}

// Claimed before main(), so that tests counting their descriptors never see the
// claim appear in the middle.
const bool kClaimedAtStart = (TheClaim(), true);

}  // namespace

const char* TestIp(int n) {
  const Claim& claim = TheClaim();
  if (n < 1 || n >= kClaimHost) std::abort();  // a test asked for an address it cannot have
  return claim.texts[static_cast<std::size_t>(n)].c_str();
}

}  // namespace tarvo::testing
