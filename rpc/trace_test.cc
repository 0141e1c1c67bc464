#include "rpc/trace.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(TraceSettingTest, ReadsEveryFormOfTheVariable) {
  struct Row {
    const char* value;
    TraceSettingKind kind;
  };
  using K = TraceSettingKind;
  const Row rows[] = {
      {"", K::kOff},
      {"0", K::kOff},
      {"off", K::kOff},
      {"OFF", K::kOff},
      {"no", K::kOff},
      {"False", K::kOff},
      {"stderr", K::kStandardError},
      {"STDERR", K::kStandardError},
      {"StdErr", K::kStandardError},
      {"1", K::kStandardError},
      {"on", K::kStandardError},
      {"Yes", K::kStandardError},
      {"TRUE", K::kStandardError},
      {"debug", K::kDebugger},
      {"Debug", K::kDebugger},
      {"/var/log/host.trace", K::kFile},
      {"./1", K::kFile},
      {"logs/trace", K::kFile},
      {"trace.log", K::kFile},
      {"C:\\logs\\trace", K::kFile},
      {"C:trace", K::kFile},
      // Near misses of a word must not become a file of that name in the current folder.
      {"ture", K::kRefused},
      {"stdout", K::kRefused},
      {"2", K::kRefused},
      {"onn", K::kRefused},
      {"stderr ", K::kRefused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("TARVO_TRACE=\"") + row.value + "\"");
    EXPECT_EQ(ClassifyTraceSetting(row.value), row.kind);
  }
}

}  // namespace
}  // namespace tarvo
