// Feeds outside bytes to the reply-packet splitter: no crash, no read past the input,
// and on success a payload that lies inside the received bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "wire/common_header.h"
#include "wire/packet.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer sees any read past the end.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size == 0 ? 1 : size]);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = data[i];
  tarvo::PacketHeaders headers(0, 0, "");
  tarvo::ReplyPacketView view{};
  if (tarvo::ParseReplyPacket(bytes.get(), size, &headers, &view)) {
    Check(view.payload >= bytes.get());
    Check(view.payload_len <= size);
    Check(static_cast<std::size_t>(view.payload - bytes.get()) <= size - view.payload_len);
    Check(headers.reply_header.IsInitialized());
  }
  return 0;
}
