// The request header that opens every packet, and the host facts behind it.
//
// PacketHeaders is the per-packet record of the exchanges: the echo text to send, the
// reply header that ParseReplyPacket decodes into, and the request header, filled
// from HostFactsCache when the record is made. It belongs to the one thread that
// builds or parses its packet.
//
// HostFactsCache keeps what every request says about this machine and process: the
// machine identifier text, the packed protocol version, the OS version and bitness,
// and the first nonzero client identifier. Each entry is filled once, lazily, under a
// once-only initialisation or a lock, so that any number of threads may populate
// headers at once; the OS version alone is asked again at each population until the
// OS answers. The process-wide instance (HostFactsCache::Process()) lives until the
// library is unloaded; tests make fresh instances with sources of their own.
#ifndef TARVO_WIRE_COMMON_HEADER_H_
#define TARVO_WIRE_COMMON_HEADER_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/machine_facts.h"
#include "wire/header.pb.h"

namespace tarvo {

// The protocol version every request announces, packed into `protocol_version`.
inline constexpr char ProtocolVersionText[] = "1.0.0.1";

// What a request carries for the OS version when the OS would not tell.
inline constexpr std::uint32_t kUnknownOsVersion = 0xFFFFFFFFu;

// Bytes of the machine identifier text in a header: 32 hexadecimal digits, no NUL.
inline constexpr std::size_t kMachineIdFieldBytes = 32;

// Packs a dotted version "p0.p1.p2.p3" as (p0 & 0xFF) << 56 | (p1 & 0xFF) << 48 |
// (p2 & 0xFFFF) << 32 | p3 (32 bits). Reads up to four unsigned decimal numbers
// separated by single dots and stops at the first character that does not continue
// that pattern; numbers not read count as 0, and a number is taken modulo 2^32.
// A null text packs to 0.
std::uint64_t PackProtocolVersion(const char* text);

// Asks the OS version first with the extended structure (size 284), and when that
// fails with the basic one (size 276). True with *major and *minor set on success;
// false, both untouched, when both calls fail.
bool GetOsVersion(platform::MachineFacts& facts, std::uint32_t* major,
                  std::uint32_t* minor);

// True only when IsWow64Process could be called and reported exactly 1: a 32-bit
// process on a 64-bit OS, or a 64-bit process (see MachineFacts::IsWow64Process). A
// missing function or a failed call answers false.
bool IsWow64(platform::MachineFacts& facts);

class HostFactsCache;

// The headers of one packet. Making one stores the command and the echo text and
// populates the request header (see HostFactsCache::PopulateRequestHeader); the
// reply header stays empty until ParseReplyPacket decodes into it.
struct PacketHeaders {
  // Populates from the process-wide cache.
  PacketHeaders(std::uint32_t command, std::uint32_t client_id, std::string echo_text);
  // Populates from `cache`.
  PacketHeaders(std::uint32_t command, std::uint32_t client_id, std::string echo_text,
                HostFactsCache& cache);

  std::string echo_text;
  CommonHeader reply_header;
  CommonHeader request_header;
  std::uint32_t command;
};

class HostFactsCache {
 public:
  // Writes the 32 bytes of the machine identifier text to `text`, all zero when no
  // identifier could be made. Called once per cache, on its first population.
  using MachineIdSource = std::function<void(char* text)>;

  // The process's sources: platform::Facts(), asked at each query so that the
  // backend in force at that moment answers, and GetMachineIdText.
  HostFactsCache();
  // Sources of the caller's choosing; `facts` must outlive the cache.
  HostFactsCache(platform::MachineFacts& facts, MachineIdSource machine_id);

  HostFactsCache(const HostFactsCache&) = delete;
  HostFactsCache& operator=(const HostFactsCache&) = delete;

  // The instance every packet of the process uses.
  static HostFactsCache& Process();

  // Fills headers->request_header: command from the record, header_kind 1, sequence
  // 1 (the packet build sets the real one), echo_text from the record, status 0,
  // and from the cache (filling entries still empty on the way) machine_id (always
  // 32 bytes), protocol_version, client_id, os_major, os_minor, os_reserved 0 and
  // os_bits. A nonzero `client_id` is kept for good when the cache holds none yet;
  // when several first calls race, exactly one of them wins. Safe to call from any
  // number of threads at once, each with its own record.
  void PopulateRequestHeader(PacketHeaders* headers, std::uint32_t client_id);

 private:
  platform::MachineFacts& Facts();

  platform::MachineFacts* facts_;  // null: platform::Facts() at each query
  MachineIdSource machine_id_source_;

  std::once_flag machine_id_once_;
  std::array<char, kMachineIdFieldBytes> machine_id_{};

  std::once_flag protocol_version_once_;
  std::uint64_t protocol_version_ = 0;

  std::mutex os_version_mutex_;
  std::atomic<bool> os_version_known_{false};
  std::uint32_t os_major_ = kUnknownOsVersion;  // written once, before os_version_known_
  std::uint32_t os_minor_ = kUnknownOsVersion;

  std::once_flag os_bits_once_;
  std::uint32_t os_bits_ = 0;

  std::atomic<std::uint32_t> client_id_{0};
};

// HostFactsCache::Process().PopulateRequestHeader(headers, client_id).
void PopulateRequestHeader(PacketHeaders* headers, std::uint32_t client_id);

}  // namespace tarvo

#endif  // TARVO_WIRE_COMMON_HEADER_H_
