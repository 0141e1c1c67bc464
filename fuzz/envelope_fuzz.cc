// Feeds outside bytes to the envelope decipher (as a reply body is), and enciphers
// them too: deciphering never writes past the capacity it was given, agrees with the
// plain-length query, and every enciphered input deciphers back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/envelope.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr tarvo::EnvelopeKey kKey{{0x74, 0x61, 0x72, 0x76, 0x30, 0x20, 0x66, 0x75,
                                   0x7a, 0x7a, 0x2d, 0x6f, 0x6e, 0x6c, 0x79, 0x21}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> env(data, data + size);
  std::vector<std::uint8_t> plain(size);
  std::size_t len = plain.size();
  const bool ok = tarvo::EnvelopeDecipher(env.data(), env.size(), plain.data(), &len, kKey);
  if (ok) {
    Check(len + 10 <= size);
    Check(len == tarvo::EnvelopePlainLength(env.data(), env.size(), kKey));
  }

  const std::size_t cipher_len = tarvo::EnvelopeCipherLength(size);
  if (cipher_len == 0) return 0;
  std::vector<std::uint8_t> sealed(cipher_len);
  std::size_t sealed_len = 0;
  Check(tarvo::EnvelopeEncipher(data, size, sealed.data(), sealed.size(), &sealed_len, kKey));
  Check(sealed_len == cipher_len);
  std::vector<std::uint8_t> opened(size);
  std::size_t opened_len = opened.size();
  Check(tarvo::EnvelopeDecipher(sealed.data(), sealed_len, opened.data(), &opened_len, kKey));
  Check(opened_len == size);
  Check(size == 0 || std::memcmp(opened.data(), data, size) == 0);
  return 0;
}
