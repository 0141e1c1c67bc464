#include "tools/rpc/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "include/tarvorpc.h"

namespace tarvo::tools {
namespace {

// How the stand-in for the library's RpcGetLastErrorText answers.
enum class Answer {
  kAsDocumented,       // the buffer protocol of the header
  kRefuses,            // 1000 whatever it is given
  kAlwaysMore,         // 1001, each time one byte more than offered
  kTooSmallButNoMore,  // 1001 with a size no larger than the one offered
  kSizePastTheBuffer,  // 0 with a size larger than the buffer
};

struct FakeLibrary {
  Answer answer = Answer::kAsDocumented;
  std::string text;
  int calls = 0;
};
FakeLibrary fake;

std::int32_t TARVORPC_CALL FakeLastErrorText(char* buffer, std::uint32_t* buffer_size) {
  ++fake.calls;
  const auto n = static_cast<std::uint32_t>(fake.text.size());
  switch (fake.answer) {
    // With 513 bytes of text and a first offer of 512, this reports 513 and copies nothing; the
    // second call offers 513 and succeeds.
    case Answer::kAsDocumented:
      if (buffer == nullptr || *buffer_size < n) {
        *buffer_size = n;
        return TARVORPC_E_BUFFER_TOO_SMALL;
      }
      // Zeroes the whole offer, not just the tail, before the copy. A 512-byte text still fills
      // the first buffer with no zero left, so the reader has to go by the reported size.
      std::memset(buffer, 0, *buffer_size);
      if (n > 0) std::memcpy(buffer, fake.text.data(), n);
      *buffer_size = n;
      return TARVORPC_OK;
    case Answer::kRefuses:
      return TARVORPC_E_INVALID_ARGUMENT;
    // Offers of 512, 513 and 514 are answered with 513, 514 and 515, so growing the buffer never
    // catches up and only the limit on attempts ends the loop.
    case Answer::kAlwaysMore:
      *buffer_size += 1;
      return TARVORPC_E_BUFFER_TOO_SMALL;
    // The size stays as offered, so a retry would repeat the same call; LastErrorText gives up
    // after the first.
    case Answer::kTooSmallButNoMore:
      return TARVORPC_E_BUFFER_TOO_SMALL;
    // Claims 576 bytes for a 512-byte buffer it never wrote to.
    case Answer::kSizePastTheBuffer:
      *buffer_size += 64;
      return TARVORPC_OK;
  }
  return TARVORPC_E_INTERNAL;
}

TEST(DiagnosticsTest, LastErrorTextFollowsTheBufferProtocol) {
  const std::string refused =
      "connect to 127.1.0.254:80 failed after 0 ms: connection refused (ECONNREFUSED 111)";
  struct Row {
    Answer answer;
    std::string text;
    std::string want;
    const char* note;
  } rows[] = {
      {Answer::kAsDocumented, refused, refused, "fits the first buffer"},
      {Answer::kAsDocumented, "", "", "no failed call: empty"},
      {Answer::kAsDocumented, std::string(512, 'x'), std::string(512, 'x'),
       "exactly the first buffer, with no zero byte after it"},
      {Answer::kAsDocumented, std::string(513, 'y'), std::string(513, 'y'),
       "one byte more than the first buffer: asked again"},
      {Answer::kAsDocumented, std::string(70000, 'z'), std::string(70000, 'z'),
       "far longer than the first buffer"},
      {Answer::kAsDocumented, "status line \"HTTP/1.1 302\"\r\n\x1b[2J",
       "status line \"HTTP/1.1 302\"\\x0d\\x0a\\x1b[2J", "control bytes come out escaped"},
      {Answer::kRefuses, refused, "", "the library refuses"},
      {Answer::kAlwaysMore, refused, "", "a library that wants more each time"},
      {Answer::kTooSmallButNoMore, refused, "", "1001 without a larger size"},
      {Answer::kSizePastTheBuffer, refused, "", "a size past the buffer is not read"},
  };
  LoadedLibrary library;
  library.get_last_error_text = &FakeLastErrorText;
  for (const Row& r : rows) {
    // Replacing the whole object also zeroes `calls`, which makes the limit of 3 below apply per
    // row.
    fake = FakeLibrary{r.answer, r.text, 0};
    EXPECT_EQ(LastErrorText(library), r.want) << r.note;
    EXPECT_LE(fake.calls, 3) << r.note;
  }
}

TEST(DiagnosticsTest, NoLastErrorTextWithoutTheExport) {
  EXPECT_EQ(LastErrorText(LoadedLibrary{}), "");
}

}  // namespace
}  // namespace tarvo::tools
