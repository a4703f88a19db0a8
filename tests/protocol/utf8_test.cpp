// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

// The word-at-a-time scan must stop at the first high byte wherever it sits
// relative to the eight-byte steps, or a bad byte would go unchecked.
TEST(AsciiPrefixLength, StopsAtTheFirstHighByte) {
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 16u, 23u}) {
    const std::string ascii(size, 'a');
    EXPECT_EQ(ascii_prefix_length(ascii), size);
    for (size_t at = 0; at < size; ++at) {
      SCOPED_TRACE(testing::Message() << size << " bytes, high byte at " << at);
      std::string text = ascii;
      text[at] = '\xff';
      EXPECT_EQ(ascii_prefix_length(text), at);
      EXPECT_FALSE(is_valid_utf8(text.substr(ascii_prefix_length(text))));
    }
  }
}

}  // namespace
}  // namespace ostlink::protocol
