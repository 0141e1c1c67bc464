// The echo texts the service hands out in its answers to hellos. A host sends
// the text back in every later request; the service answers a request whose
// text it did not issue, or issued longer ago than the lifetime, with status
// 100, which makes the host send a new hello and repeat the request.
//
// A text keeps no state in the process: it carries its issue time and a keyed
// MAC over it (HMAC-SHA256, truncated), so that every instance holding the same
// key verifies the texts of the others, and a request may reach any of them.
// Without a shared key each process draws a random one, and only the instance
// that issued a text accepts it.
//
// Layout: 12 bytes written as 16 characters of unpadded base64url: the issue
// time (seconds since 1970, 32 bits, big-endian), a 16-bit serial number (so
// that texts issued in the same second differ), then the first 6 bytes of
// HMAC-SHA256(key, "tarvo echo text" || the 6 bytes before it). A forger would
// have to guess 48 bits, online, for a text that only saves a hello.
//
// Thread-safe: Issue() and Check() may run on any number of threads at once.
#ifndef TARVO_TOOLS_SERVICE_ECHO_TEXTS_H_
#define TARVO_TOOLS_SERVICE_ECHO_TEXTS_H_

#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvo::tools {

// The MAC key of the echo texts.
struct EchoKey {
  std::array<std::uint8_t, 32> bytes{};
};

// A key from the operating system's random source.
EchoKey RandomEchoKey();

// Reads a key file: 64 hexadecimal digits, optionally surrounded by blanks and
// line ends. The file must not be readable or writable by group or others: a key
// others can read lets them mint texts for every instance. False with a message
// in *error (which never shows the key).
bool ReadEchoKeyFile(const std::string& path, EchoKey* key, std::string* error);

enum class EchoCheck { kGood, kUnknown, kStale };

class EchoTexts {
 public:
  // Wall-clock time: instances on different machines compare issue times.
  using Clock = std::chrono::system_clock;

  // How far in the future an issue time may be (another instance's clock runs
  // ahead) and still be good.
  static constexpr std::chrono::seconds kClockSkew{60};

  // Texts live for `lifetime`. The first `born_stale` texts handed out are
  // stale from the start: a test knob that lets a host meet the re-hello path
  // on its first request, without waiting for a lifetime to pass. The first
  // form draws a random key.
  EchoTexts(Clock::duration lifetime, std::uint32_t born_stale);
  EchoTexts(Clock::duration lifetime, std::uint32_t born_stale, const EchoKey& key);
  EchoTexts(const EchoTexts&) = delete;
  EchoTexts& operator=(const EchoTexts&) = delete;

  // A new text (16 characters of A-Z a-z 0-9 - _) handed out at `now`.
  std::string Issue(Clock::time_point now);

  // Whether `text` was issued with this key and came back in time.
  EchoCheck Check(const std::string& text, Clock::time_point now) const;

 private:
  std::array<std::uint8_t, 6> Mac(const std::uint8_t* stamp) const;

  Clock::duration lifetime_;
  std::atomic<std::uint32_t> born_stale_left_;
  std::atomic<std::uint16_t> serial_;
  // HMAC-SHA256 keyed once; each MAC works on a copy, so that threads share
  // nothing but this read-only state.
  crypto_auth_hmacsha256_state keyed_{};
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_ECHO_TEXTS_H_
