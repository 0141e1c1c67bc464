/*
 * Fills the common header of a request with the command, the echo text and facts about the host.
 * Constructing a PacketHeaders passes it to a HostFactsCache, either the process-wide one or one
 * given by the caller, which gathers each fact on first need and reuses it for later headers. The
 * machine identifier, protocol version and OS bits are settled once per cache, while the OS
 * version is asked for again until an answer comes. Concurrent callers may share a cache.
 */
#include "wire/common_header.h"

#include <cstring>
#include <utility>

#include "identity/machine_id.h"

namespace tarvo {
namespace {

constexpr std::uint32_t kExtendedVersionInfoBytes = 284;  // OSVERSIONINFOEXW
constexpr std::uint32_t kBasicVersionInfoBytes = 276;     // OSVERSIONINFOW
constexpr std::uint32_t kRequestHeaderKind = 1;
constexpr std::uint32_t kProvisionalSequence = 1;

void FillFromMachineIdText(char* text) {
  GetMachineIdText();
  // Whatever the outcome, MachineIdText now holds the digits or all zeros. The cache
  // keeps its own copy, so that a later rewrite of the shared text (which clears it
  // first) can never show a half-written identifier in a request.
  std::memcpy(text, MachineIdText, kMachineIdFieldBytes);
}

}  // namespace

std::uint64_t PackProtocolVersion(const char* text) {
  std::uint32_t parts[4] = {0, 0, 0, 0};
  if (text != nullptr) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
      if (*p < '0' || *p > '9') break;
      std::uint32_t value = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
      }
      parts[i] = value;
      if (*p != '.') break;
      ++p;
    }
  }
  return (std::uint64_t{parts[0] & 0xFFu} << 56) | (std::uint64_t{parts[1] & 0xFFu} << 48) |
         (std::uint64_t{parts[2] & 0xFFFFu} << 32) | std::uint64_t{parts[3]};
}

// The smaller structure size is tried only when the larger one is refused. The outputs are
// untouched on failure, so a caller's earlier values survive.
bool GetOsVersion(platform::MachineFacts& facts, std::uint32_t* major,
                  std::uint32_t* minor) {
  platform::OsVersion version;
  if (!facts.GetVersionEx(kExtendedVersionInfoBytes, &version) &&
      !facts.GetVersionEx(kBasicVersionInfoBytes, &version)) {
    return false;
  }
  *major = version.major;
  *minor = version.minor;
  return true;
}

// A failed query counts as false, which the header then reports as 32 bits.
bool IsWow64(platform::MachineFacts& facts) {
  std::int32_t wow64 = 0;
  return facts.IsWow64Process(&wow64) && wow64 == 1;
}

PacketHeaders::PacketHeaders(std::uint32_t command_in, std::uint32_t client_id,
                             std::string echo_text_in)
    : PacketHeaders(command_in, client_id, std::move(echo_text_in),
                    HostFactsCache::Process()) {}

PacketHeaders::PacketHeaders(std::uint32_t command_in, std::uint32_t client_id,
                             std::string echo_text_in, HostFactsCache& cache)
    : echo_text(std::move(echo_text_in)), command(command_in) {
  // Runs after the initializers because the cache reads the command and echo text back from this
  // object.
  cache.PopulateRequestHeader(this, client_id);
}

HostFactsCache::HostFactsCache() : facts_(nullptr), machine_id_source_(FillFromMachineIdText) {}

HostFactsCache::HostFactsCache(platform::MachineFacts& facts, MachineIdSource machine_id)
    : facts_(&facts), machine_id_source_(std::move(machine_id)) {}

// The local static is built on first use, and C++ makes that safe when several threads arrive
// together.
HostFactsCache& HostFactsCache::Process() {
  static HostFactsCache cache;
  return cache;
}

platform::MachineFacts& HostFactsCache::Facts() {
  // Without injected facts the platform's are looked up at each use, not when the cache is built.
  return facts_ != nullptr ? *facts_ : platform::Facts();
}

void HostFactsCache::PopulateRequestHeader(PacketHeaders* headers, std::uint32_t client_id) {
  CommonHeader& header = headers->request_header;
  header.set_command(headers->command);
  header.set_header_kind(kRequestHeaderKind);
  header.set_sequence(kProvisionalSequence);
  header.set_echo_text(headers->echo_text);
  header.set_status(0);

  // Identification is not retried after a failure: the zeros are kept.
  std::call_once(machine_id_once_, [this] { machine_id_source_(machine_id_.data()); });
  std::call_once(protocol_version_once_,
                 [this] { protocol_version_ = PackProtocolVersion(ProtocolVersionText); });

  std::uint32_t os_major = kUnknownOsVersion;
  std::uint32_t os_minor = kUnknownOsVersion;
  // Once the flag is set the two version fields are never written again, so the usual path reads
  // them without the lock. The second test, under the lock, keeps a thread that waited from asking
  // again.
  if (!os_version_known_.load(std::memory_order_acquire)) {
    // The OS may fail to answer; it is asked again by the next population.
    std::lock_guard<std::mutex> lock(os_version_mutex_);
    if (!os_version_known_.load(std::memory_order_relaxed) &&
        GetOsVersion(Facts(), &os_major_, &os_minor_)) {
      os_version_known_.store(true, std::memory_order_release);
    }
  }
  // The acquire load pairs with the release store above, making both fields visible. If the OS has
  // not answered, this header carries kUnknownOsVersion in both.
  if (os_version_known_.load(std::memory_order_acquire)) {
    os_major = os_major_;
    os_minor = os_minor_;
  }

  std::call_once(os_bits_once_, [this] { os_bits_ = IsWow64(Facts()) ? 64u : 32u; });

  // The first nonzero client id wins for the life of the cache: populating with 0, 7 and then 9
  // yields headers with 0, 7 and 7.
  if (client_id != 0) {
    std::uint32_t none = 0;
    client_id_.compare_exchange_strong(none, client_id, std::memory_order_relaxed);
  }

  header.set_machine_id(machine_id_.data(), machine_id_.size());
  header.set_protocol_version(protocol_version_);
  header.set_client_id(client_id_.load(std::memory_order_relaxed));
  header.set_os_major(os_major);
  header.set_os_minor(os_minor);
  header.set_os_reserved(0);
  header.set_os_bits(os_bits_);
}

void PopulateRequestHeader(PacketHeaders* headers, std::uint32_t client_id) {
  HostFactsCache::Process().PopulateRequestHeader(headers, client_id);
}

}  // namespace tarvo
