// Feeds outside bytes to the two decoders of what a disk answers: IDENTIFY words to
// text and storage-descriptor fields to text. No read past the reply, no write past
// the work area, and texts of the documented lengths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "identity/disk_identity.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // The first bytes choose the words, the offset and the swap; the rest is the reply.
  const int first = data[0] % 256;
  const int last = data[1] % 256;
  const std::int32_t offset = static_cast<std::int8_t>(data[2]) * 4 + data[0];
  const bool swap = (data[1] & 1) != 0;
  const std::size_t reply_size = size - 3;

  std::vector<std::uint8_t> identify(512, 0);
  std::memcpy(identify.data(), data + 3, reply_size < 512 ? reply_size : 512);
  if (first <= last) {
    const std::string text = tarvo::IdentifyWordsToText(identify.data(), first, last);
    Check(text.size() <= static_cast<std::size_t>(2 * (last - first + 1)));
  }

  // Exactly the reply's bytes and exactly the work area, so that the sanitizer sees
  // any access past either.
  std::unique_ptr<std::uint8_t[]> reply(new std::uint8_t[reply_size == 0 ? 1 : reply_size]);
  std::memcpy(reply.get(), data + 3, reply_size);
  std::unique_ptr<std::uint8_t[]> work(new std::uint8_t[tarvo::kDescriptorWorkBytes]());
  const std::uint8_t* text =
      tarvo::DescriptorFieldToText(reply.get(), reply_size, offset, swap, work.get());
  Check(text == work.get());
  Check(std::memchr(work.get(), 0, tarvo::kDescriptorWorkBytes) != nullptr);
  return 0;
}
