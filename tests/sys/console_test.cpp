// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/console.hpp"

#include <gtest/gtest.h>

namespace ostlink::sys {
namespace {

// Only an explicit yes approves; everything else, including nothing, refuses.
TEST(ParseAnswer, OnlyYesApproves) {
  const struct {
    const char* line;
    bool approve;
  } cases[] = {
      {"y", true},   {"Y", true},   {"yes", true},  {"YES", true},  {" yes ", true}, {"\tY\r", true},
      {"n", false},  {"no", false}, {"yep", false}, {"", false},    {"y es", false}, {"yes!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_answer(c.line), c.approve);
  }
}

}  // namespace
}  // namespace ostlink::sys
