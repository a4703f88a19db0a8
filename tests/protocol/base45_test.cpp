// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/base45.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Expected texts printed by tests/protocol/vectors.py (the first four are the
// published RFC 9285 examples).
TEST(Base45, MatchesIndependentVectors) {
  const struct {
    std::string_view why, data, text;
  } cases[] = {
      {"rfc: AB", "AB", "BB8"},
      {"rfc: Hello!!", "Hello!!", "%69 VD92EX0"},
      {"rfc: base-45", "base-45", "UJCLQE7W581"},
      {"rfc: ietf!", "ietf!", "QED8WEX0"},
      {"largest pair", "\xff\xff", "FGW"},
      {"largest single byte", "\xff", "U5"},
      {"empty", "", ""},
      {"zero byte", std::string_view("\x00", 1), "00"},
      {"two zero bytes", std::string_view("\x00\x00", 2), "000"},
      {"spread of values",
       std::string_view("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
       "H00PE4XS8-.C4CHCQLK+PS9U"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(base45_encode(bytes(c.data)), c.text);
    EXPECT_EQ(base45_decode(c.text), bytes(c.data));
  }
}

// Every pair and every single byte survives the round trip (catches a wrong
// digit order or an overflow at the top of the range).
TEST(Base45, RoundTripsEveryValue) {
  for (unsigned n = 0; n <= 0xFFFF; ++n) {
    const std::vector<uint8_t> pair{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    ASSERT_EQ(base45_decode(base45_encode(pair)), pair) << n;
    ASSERT_EQ(base45_encode(pair).size(), 3u);
  }
  for (unsigned n = 0; n <= 0xFF; ++n) {
    const std::vector<uint8_t> one{static_cast<uint8_t>(n)};
    ASSERT_EQ(base45_decode(base45_encode(one)), one) << n;
  }
}

// Only the exact encoding of some bytes decodes; the decoder has no leniency.
TEST(Base45, RefusesMalformedText) {
  const struct {
    std::string_view why, text;
  } cases[] = {
      {"triple worth 65536", "GGW"},
      {"pair worth 256", "V5"},
      {"lower case", "bb8"},
      {"one character", "B"},
      {"length 3k+1 with a trailing space", "BB8 "},
      {"length 3k+1 with a line feed", "BB8\n"},
      {"line feed inside", "BB\n"},
      {"tab inside", "B\t8"},
      {"carriage return", "BB\r"},
      {"non-ASCII character", "BB\xc3\xa9"},
      {"NUL byte", std::string_view("B\0", 2)},
      {"bad second group", "BB8GGW"},
      {"equals sign", "BB="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(base45_decode(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace ostlink::protocol
