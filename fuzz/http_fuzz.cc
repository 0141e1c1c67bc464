// Feeds outside bytes to the HTTP head parsers, whole and split in two at a point the
// input chooses, and checks that both ways agree: the same result, the same fields,
// and completion found at the same byte (including the completion a zero result
// hides at a split point). Also checks that results and lengths stay in range.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Where the whole-input parse ended: its result, or where a split parse says it ended.
struct Outcome {
  std::int32_t end = 0;  // > 0: the head's length; 0 incomplete; -1 malformed
};

template <typename Message>
Outcome ParseWhole(Message& m, const char* data, std::int32_t size) {
  m.reset();
  const std::int32_t r = m.parse(data, size);
  Check(r >= -1 && r <= size);
  if (r > 0) Check(m.is_complete());
  if (r == 0) Check(!m.is_complete() || size == 0);
  return Outcome{r};
}

template <typename Message>
Outcome ParseSplit(Message& m, const char* data, std::int32_t size, std::int32_t cut) {
  m.reset();
  const std::int32_t first = m.parse(data, cut);
  Check(first >= -1 && first <= cut);
  if (first != 0) return Outcome{first};
  if (m.is_complete()) return Outcome{cut};
  const std::int32_t second = m.parse(data + cut, size - cut);
  Check(second >= -1 && second <= size - cut);
  if (second > 0) return Outcome{cut + second};
  if (second == 0 && m.is_complete()) return Outcome{cut};
  return Outcome{second};
}

template <typename Message>
void Compare(const char* data, std::int32_t size, std::int32_t cut) {
  Message whole;
  Message split;
  const Outcome a = ParseWhole(whole, data, size);
  const Outcome b = ParseSplit(split, data, size, cut);
  Check(a.end == b.end);
  if (a.end > 0) {
    Check(whole.fields == split.fields);
    Check(whole.version == split.version);
    Check(whole.content_length() == split.content_length());
    Check(whole.content_length() >= -1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const auto* text = reinterpret_cast<const char*>(data + 1);
  const auto length = static_cast<std::int32_t>(size - 1);
  const std::int32_t cut = length == 0 ? 0 : data[0] % (length + 1);
  Compare<kelo::http::response>(text, length, cut);
  Compare<kelo::http::request>(text, length, cut);
  kelo::http::response r;
  r.reset();
  if (r.parse(text, length) > 0) Check(r.status >= 0);
  return 0;
}
