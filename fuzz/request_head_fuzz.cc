// Feeds what any client on the internet may send to the service's strict request-head
// reading: the scanner gets the bytes whole and in two pieces at a point the input
// chooses, and both ways must end the head at the same byte with the same result. A
// complete head is then checked from an exact copy (so that the sanitizer sees any read
// past it): only the documented statuses, a printable reason, a body within the bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tools/service/request_head.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

using tarvo::tools::HeadScanner;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 17)) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  const std::size_t cut = length == 0 ? 0 : data[0] % (length + 1);

  HeadScanner whole;
  const HeadScanner::Result a = whole.Scan(text, length);
  HeadScanner split;
  HeadScanner::Result b = split.Scan(text, cut);
  if (b == HeadScanner::Result::kIncomplete) b = split.Scan(text, length);
  Check(a == b);
  if (a != HeadScanner::Result::kComplete) return 0;
  Check(whole.head_bytes() == split.head_bytes() && whole.start() == split.start());
  Check(whole.start() < whole.head_bytes() && whole.head_bytes() <= length);
  Check(whole.head_bytes() <= tarvo::tools::kMaxRequestHeadBytes);
  Check(whole.Scan(text, length) == HeadScanner::Result::kComplete);

  const std::size_t head_len = whole.head_bytes() - whole.start();
  std::unique_ptr<char[]> head(new char[head_len]);
  std::memcpy(head.get(), text + whole.start(), head_len);
  tarvo::tools::RequestHead parsed;
  std::string why;
  const int status = tarvo::tools::ParseRequestHead(head.get(), head_len, &parsed, &why);
  if (status == 0) {
    Check(parsed.content_length >= 0 &&
          parsed.content_length <= tarvo::tools::kMaxRequestBodyBytes);
    return 0;
  }
  Check(status == 400 || status == 405 || status == 411 || status == 413 || status == 417 ||
        status == 501 || status == 505);
  Check(!why.empty());
  for (const char c : why) Check(c >= 0x20 && c < 0x7F);
  Check(std::strlen(tarvo::tools::ReasonPhrase(status)) > 0);
  return 0;
}
