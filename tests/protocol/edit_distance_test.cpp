// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/edit_distance.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

// The banded distance agrees with the whole table up to its limit, and says
// "more" (limit + 1) past it: a swap is one edit, an accent one code point.
TEST(EditDistance, BandedAgreesWithTheWholeTable) {
  const struct {
    std::string a, b;
    std::size_t distance;
  } cases[] = {
      {"Pixel 8", "Pixle 8", 1},   {"Pixel 8", "Pixel", 2},    {"", "abc", 3},
      {"serve", "sevre", 1},       {"J\u00f6rg", "Jorg", 1},   {"--ttl", "--tll", 1},
      {"abcdef", "badcfe", 3},     {"same", "same", 0},        {"kitten", "sitting", 3},
      {std::string(43, 'a') + "b", std::string(43, 'a') + "c", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance);
    for (std::size_t limit = 0; limit <= 4; ++limit) {
      EXPECT_EQ(edit_distance_within(c.a, c.b, limit), std::min(c.distance, limit + 1));
      EXPECT_EQ(edit_distance_within(c.b, c.a, limit), std::min(c.distance, limit + 1));
    }
  }
}

}  // namespace
}  // namespace ostlink::protocol
