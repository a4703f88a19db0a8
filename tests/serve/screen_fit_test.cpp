// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serve/screen_fit.hpp"

namespace ostlink::serve {
namespace {

// The warning names the size the whole display needs and the size it got;
// it stays silent when the display fits exactly or the size is unknown.
TEST(ScreenWarning, NamesTheSizeNeededOnlyWhenTheDisplayDoesNotFit) {
  constexpr auto warning = [](std::string_view need, std::string_view got, bool printed = false,
                               bool as_text = false) {
    return std::optional<std::string>(fmt::format(
        "warning: the QR code needs a terminal of at least {}; this one is {}\n{}", need, got,
        as_text   ? "warning: the code is shown as text instead; enlarge the window to draw it\n"
        : printed ? "warning: enlarge the window to scan it\n"
                  : "warning: enlarge the window, or add --print-code to copy the code as text\n"));
  };
  const struct {
    std::string_view why;
    unsigned modules;
    std::size_t code;  // length of the printed code, 0 without --print-code
    sys::TerminalSize terminal;
    std::optional<std::string> expected;
  } cases[] = {
      // 45 modules: 53 columns; a blank line, 27 symbol lines, the hint and
      // the cursor line.
      {"exact fit", 45, 0, {53, 30}, std::nullopt},
      {"one column short", 45, 0, {52, 30}, warning("53×30", "52×30", false, true)},
      {"one row short", 45, 0, {53, 29}, warning("53×30", "53×29")},
      {"the usual 80×24", 45, 0, {80, 24}, warning("53×30", "80×24")},
      {"largest symbol", 177, 0, {80, 24}, warning("185×96", "80×24", false, true)},
      // A symbol narrower than the hint line still needs the hint's width.
      {"hint wider than the symbol", 21, 0, {40, 18}, warning("41×18", "40×18")},
      {"hint fits", 21, 0, {41, 18}, std::nullopt},
      // The printed code wraps: two lines at 53 columns, one at 100.
      {"printed code, narrow terminal", 45, 100, {53, 33}, std::nullopt},
      {"printed code, one row short", 45, 100, {53, 32}, warning("53×33", "53×32", true)},
      {"printed code on one line of a wide terminal", 45, 100, {100, 32}, std::nullopt},
      {"size unknown", 45, 0, {0, 0}, std::nullopt},
      {"rows unknown", 45, 0, {80, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = screen_warning(c.modules, c.code, c.terminal);
    EXPECT_EQ(got, c.expected);
    // Each line fits the 80 columns of the smallest usual terminal.
    for (size_t start = 0; got && start < got->size();) {
      const size_t end = got->find('\n', start);
      EXPECT_LE(std::string_view(*got).substr(start, end - start).size(), 80u);
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace ostlink::serve
