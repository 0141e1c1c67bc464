// Feeds outside bytes to the decoders of the two messages a reply carries: no crash,
// and whatever decodes encodes again and decodes to the same message.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "wire/header.pb.h"
#include "wire/message_codec.h"
#include "wire/promotion.pb.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Message>
void RoundTrip(const std::uint8_t* data, std::size_t size) {
  Message first;
  if (!tarvo::DecodeMessage(data, size, &first)) return;
  Check(first.IsInitialized());
  std::string encoded;
  Check(tarvo::EncodeMessage(first, &encoded));
  Message second;
  Check(tarvo::DecodeMessage(reinterpret_cast<const std::uint8_t*>(encoded.data()),
                             encoded.size(), &second));
  Check(second.SerializeAsString() == first.SerializeAsString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RoundTrip<PromotionResponse>(data, size);
  RoundTrip<CommonHeader>(data, size);
  return 0;
}
