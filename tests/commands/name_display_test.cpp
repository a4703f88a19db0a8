// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/name_display.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostlink {
namespace {

// A name is always inside its own quotes, whatever it holds and wherever it
// is cut, so no name can end the quotes early and draw a comment or a mark
// after them.
TEST(QuotedName, StaysInsideItsQuotes) {
  const struct {
    const char* why;
    std::string name;
    std::size_t columns;
    std::string_view shown;
  } cases[] = {
      {"plain", "Work phone", 40, "\"Work phone\""},
      {"a quote in the name", "Work\" (user@laptop)", 40, "\"Work\\\" (user@laptop)\""},
      {"a backslash in the name", "a\\b", 40, "\"a\\\\b\""},
      {"shown in its normal form", " Work\u00a0phone\u200b ", 40, "\"Work phone\""},
      {"cut keeps the closing quote", "A device name far too long", 12, "\"A device \u2026\""},
      {"a cut never leaves an escaping backslash", "abcdefgh\\ijkl", 12, "\"abcdefgh\u2026\""},
      {"nothing visible", "\u200b", 40, "\"Unknown device\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(quoted_name(c.name, c.columns), c.shown);
  }
}

}  // namespace
}  // namespace ostlink
