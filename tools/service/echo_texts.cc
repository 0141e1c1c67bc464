/*
 * Packs a time and a counter into a short text with a truncated MAC, and later judges such a text
 * from its own bytes alone. Issue() builds the six stamp bytes, has Mac() cover them and hands all
 * twelve to Encode(); Check() goes the other way, through Decode(), the MAC and then the age. The
 * keyed state is set up once in the constructor and only copied afterwards, so the two atomic
 * counters are the only members that change. The key comes from RandomEchoKey() or from
 * ReadEchoKeyFile().
 */
#include "tools/service/echo_texts.h"

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>

#include "tools/service/file_text.h"
#include "tools/service/hex_key.h"
#include "wire/reply_verify.h"

namespace tarvo::tools {
namespace {

// A character's position is its six-bit value, and Sextet() must stay the exact inverse: 'a' is at
// 26, '0' at 52, '-' at 62.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kMacLabel[] = "tarvo echo text";
// Has to stay a multiple of 3, because Encode() reads three bytes at a time; 12 / 3 * 4 gives the
// 16 characters with no padding.
constexpr std::size_t kTextBytes = 12;
constexpr std::size_t kTextChars = 16;
constexpr std::size_t kStampBytes = 6;  // time and serial number

std::string Encode(const std::uint8_t (&bytes)[kTextBytes]) {
  std::string text;
  text.reserve(kTextChars);
  for (std::size_t i = 0; i < kTextBytes; i += 3) {
    const std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 |
                            static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    // Highest six bits first: the bytes 0, 0, 1 make v = 1 and come out as "AAAB".
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(v >> shift) & 0x3F];
  }
  return text;
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool Decode(const std::string& text, std::uint8_t (&bytes)[kTextBytes]) {
  if (text.size() != kTextChars) return false;
  for (std::size_t i = 0; i < kTextChars / 4; ++i) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const int s = Sextet(text[4 * i + j]);
      // Groups before the bad character are already written, so the caller must ignore `bytes`
      // after false.
      if (s < 0) return false;
      v = v << 6 | static_cast<std::uint32_t>(s);
    }
    bytes[3 * i] = static_cast<std::uint8_t>(v >> 16);
    bytes[3 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    bytes[3 * i + 2] = static_cast<std::uint8_t>(v);
  }
  return true;
}

std::int64_t Seconds(EchoTexts::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

EchoKey RandomEchoKey() {
  EchoKey key;
  if (!StartSodium()) throw std::runtime_error("no random bytes for the echo-text key");
  randombytes_buf(key.bytes.data(), key.bytes.size());
  return key;
}

bool ReadEchoKeyFile(const std::string& path, EchoKey* key, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = "cannot open echo key file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Any group or other bit refuses the file: 0640 & 077 is 040, while 0600 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    *error = "echo key file " + path +
             " may be read or changed by group or others; make it private (chmod 600)";
    return false;
  }
  std::string text;
  std::string reason;
  if (!ReadFileText(path, &text, &reason, kMaxKeyFileBytes)) {
    *error = "cannot open echo key file " + path + ": " + reason;
    return false;
  }
  // Parsed into a local, so that *key keeps its old value on every failure.
  EchoKey parsed;
  std::string problem;
  if (!ParseHexKeyText(text, parsed.bytes.data(), parsed.bytes.size(), &problem)) {
    *error = "echo key file " + path + ": " + problem;
    return false;
  }
  *key = parsed;
  return true;
}

EchoTexts::EchoTexts(Clock::duration lifetime, std::uint32_t born_stale)
    : EchoTexts(lifetime, born_stale, RandomEchoKey()) {}

EchoTexts::EchoTexts(Clock::duration lifetime, std::uint32_t born_stale, const EchoKey& key)
    : lifetime_(lifetime), born_stale_left_(born_stale), serial_(0) {
  // A key passed in by the caller did not come through RandomEchoKey(), so the library is started
  // here too.
  if (!StartSodium()) throw std::runtime_error("HMAC-SHA256 is not available");
  crypto_auth_hmacsha256_init(&keyed_, key.bytes.data(), key.bytes.size());
}

std::array<std::uint8_t, 6> EchoTexts::Mac(const std::uint8_t* stamp) const {
  // The label counts without its closing zero: 15 + 6 = 21 bytes.
  std::uint8_t message[sizeof kMacLabel - 1 + kStampBytes];
  std::memcpy(message, kMacLabel, sizeof kMacLabel - 1);
  std::memcpy(message + sizeof kMacLabel - 1, stamp, kStampBytes);
  crypto_auth_hmacsha256_state state = keyed_;
  std::uint8_t digest[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_update(&state, message, sizeof message);
  crypto_auth_hmacsha256_final(&state, digest);
  // The copy derives from the key, so it is wiped before its stack space is reused.
  sodium_memzero(&state, sizeof state);
  std::array<std::uint8_t, 6> mac{};
  std::memcpy(mac.data(), digest, mac.size());
  return mac;
}

std::string EchoTexts::Issue(Clock::time_point now) {
  std::int64_t at = Seconds(now);
  std::uint32_t left = born_stale_left_.load(std::memory_order_relaxed);
  // A failed exchange reloads `left`, so the loop ends with one unit taken or none remaining, and
  // concurrent calls never mark more than N texts.
  while (left > 0 &&
         !born_stale_left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  // A born-stale text is an ordinary text issued just too long ago.
  if (left > 0) at -= std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count() + 1;
  // A negative time would wrap to a huge unsigned one and look like the far future.
  if (at < 0) at = 0;
  const auto t = static_cast<std::uint32_t>(at);
  const std::uint16_t serial = serial_.fetch_add(1, std::memory_order_relaxed);
  std::uint8_t bytes[kTextBytes] = {
      static_cast<std::uint8_t>(t >> 24),     static_cast<std::uint8_t>(t >> 16),
      static_cast<std::uint8_t>(t >> 8),      static_cast<std::uint8_t>(t),
      static_cast<std::uint8_t>(serial >> 8), static_cast<std::uint8_t>(serial)};
  const std::array<std::uint8_t, 6> mac = Mac(bytes);
  std::memcpy(bytes + kStampBytes, mac.data(), mac.size());
  return Encode(bytes);
}

EchoCheck EchoTexts::Check(const std::string& text, Clock::time_point now) const {
  std::uint8_t bytes[kTextBytes];
  if (!Decode(text, bytes)) return EchoCheck::kUnknown;
  const std::array<std::uint8_t, 6> mac = Mac(bytes);
  // Compared before the issue time is read, so an altered time gives kUnknown, not kStale.
  if (sodium_memcmp(mac.data(), bytes + kStampBytes, mac.size()) != 0) return EchoCheck::kUnknown;
  const std::int64_t issued = static_cast<std::int64_t>(bytes[0]) << 24 |
                              static_cast<std::int64_t>(bytes[1]) << 16 |
                              static_cast<std::int64_t>(bytes[2]) << 8 | bytes[3];
  const std::int64_t age = Seconds(now) - issued;
  // With a lifetime of 600 s, ages from -60 to 600 are good; a born-stale text starts at 601.
  if (age < -kClockSkew.count()) return EchoCheck::kStale;
  if (age > std::chrono::duration_cast<std::chrono::seconds>(lifetime_).count())
    return EchoCheck::kStale;
  return EchoCheck::kGood;
}

}  // namespace tarvo::tools
