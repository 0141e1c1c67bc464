// Test helpers for the incremental parsers: feed a message in pieces as a caller that
// receives it in segments would, and check that the outcome does not depend on where
// the segments are cut. Each piece is copied into a buffer of exactly its size, so that
// a read past the given length shows up under AddressSanitizer.
#ifndef TARVO_HTTP_PARSE_TEST_UTIL_H_
#define TARVO_HTTP_PARSE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kelo {
namespace http {

// Feeds `bytes` to `m` in the pieces that the ascending offsets `cuts` delimit. Returns
// the head's length counted from the first byte, 0 when the head is still incomplete,
// -1 when the parser reported malformed input. A result of 0 with is_complete() set
// (the head ended exactly at the end of the previous piece) counts as complete there.
template <class Message>
std::int64_t FeedPieces(Message& m, const std::string& bytes,
                        const std::vector<std::size_t>& cuts) {
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    const std::vector<char> piece(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(to));
    const std::int32_t r = m.parse(piece.data(), static_cast<std::int32_t>(piece.size()));
    if (r < 0) return -1;
    if (r > 0) {
      EXPECT_LE(static_cast<std::size_t>(r), piece.size());
      EXPECT_TRUE(m.is_complete());
      return static_cast<std::int64_t>(from) + r;
    }
    if (m.is_complete()) return static_cast<std::int64_t>(from);
    from = to;
  }
  return 0;
}

// Parses `bytes` whole, one byte per call and cut in two at every offset, each time into
// a fresh Message made ready by `prepare`, and expects `want` every time. When `want` is
// positive, also expects every shorter prefix to come back incomplete.
template <class Message, class Prepare>
void ExpectSameForEveryCut(const std::string& bytes, std::int64_t want, Prepare prepare) {
  {
    Message m;
    prepare(m);
    EXPECT_EQ(FeedPieces(m, bytes, {}), want) << "whole";
  }
  {
    std::vector<std::size_t> every;
    for (std::size_t k = 1; k < bytes.size(); ++k) every.push_back(k);
    Message m;
    prepare(m);
    EXPECT_EQ(FeedPieces(m, bytes, every), want) << "one byte per call";
  }
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    Message m;
    prepare(m);
    ASSERT_EQ(FeedPieces(m, bytes, {k}), want) << "cut at " << k;
  }
  for (std::int64_t p = 0; p < want; ++p) {
    Message m;
    prepare(m);
    ASSERT_EQ(FeedPieces(m, bytes.substr(0, static_cast<std::size_t>(p)), {}), 0)
        << "prefix of " << p << " bytes";
  }
}

}  // namespace http
}  // namespace kelo

#endif  // TARVO_HTTP_PARSE_TEST_UTIL_H_
