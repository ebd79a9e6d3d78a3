#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace wxr {
namespace {

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    bool within;
  } cases[] = {
      {"", true},
      {"1e400", true},
      {std::string(3, '[') + std::string(3, ']'), true},
      {std::string(4, '['), false},  // unclosed brackets count as well
      {R"({"a":[{"b":[]}]})", false},
      {R"({"a":[{"b":1}]})", true},
      {R"(["[[[[[[", "{{{{"])", true},
      {R"(["\"[[[[["])", true},        // an escaped quote does not end the string
      {R"(["\\", [[[[]]]]])", false},  // an escaped backslash does
      {"]]]]]][[[]]]", true},          // stray closers do not earn depth
  };
  for (const auto& c : cases) EXPECT_EQ(json_depth::within(c.text, 3), c.within) << c.text;
  EXPECT_TRUE(json_depth::within(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(json_depth::within(std::string(65, '{')));
}

}  // namespace
}  // namespace wxr
