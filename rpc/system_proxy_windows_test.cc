// The environment as the route planner reads it on Windows: set, set to the empty
// text, and not set are three answers.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "rpc/system_proxy.h"

namespace tarvo {
namespace {

TEST(EnvironmentValueTest, TellsUnsetFromEmptyAndReadsLongValues) {
  const char kName[] = "TARVO_ENVIRONMENT_VALUE_TEST";
  const std::string long_value = "http://proxy.test:3128/" + std::string(300, 'x');
  const struct {
    const char* value;  // null: not set
    bool found;
  } kCases[] = {
      {"proxy.test:3128", true}, {"", true}, {long_value.c_str(), true}, {nullptr, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "(not set)" : c.value);
    ASSERT_TRUE(SetEnvironmentVariableA(kName, c.value));
    std::string value = "before";
    EXPECT_EQ(EnvironmentValue(kName, &value), c.found);
    EXPECT_EQ(value, c.found ? c.value : "before");
  }
}

}  // namespace
}  // namespace tarvo
