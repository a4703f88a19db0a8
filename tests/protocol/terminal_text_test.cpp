// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/terminal_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Host text shown whole keeps every printable character but cannot act on the
// terminal: each control or invisible format character is spelled out.
TEST(VisibleControls, SpellsOutWhatWouldActOnTheTerminal) {
  const struct {
    const char* why;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text unchanged", "enrollment refused: no", "enrollment refused: no"},
      {"escape and CSI clear-screen", "\x1b[2J\x1b[HEnrollment approved", "\\x1b[2J\\x1b[HEnrollment approved"},
      {"OSC 52 clipboard write", "\x1b]52;c;ZWNobyBoaQ==\x07", "\\x1b]52;c;ZWNobyBoaQ==\\x07"},
      {"C1 CSI and DEL", "a\xC2\x9B" "2Jb\x7f", "a\\x9b2Jb\\x7f"},
      {"line feeds and carriage returns", "one\r\ntwo\n", "one\\x0d\\x0atwo\\x0a"},
      {"bidi override and zero-width space", "a\u202Eb\u200Bc", "a\\u{202e}b\\u{200b}c"},
      {"invalid UTF-8", "a\xFF", "a\xEF\xBF\xBD"},
      {"wide text unchanged", "\u6F22\u5B57", "\u6F22\u5B57"},
      {"three marks on a letter kept", "e\u0301\u0302\u0303!", "e\u0301\u0302\u0303!"},
      {"forty marks on a letter cut to three", "e" + repeated("\u0301", 40) + "x", "e\u0301\u0301\u0301x"},
      {"each letter gets its own three", "a\u0301\u0301\u0301\u0301b\u0301\u0301\u0301\u0301",
       "a\u0301\u0301\u0301b\u0301\u0301\u0301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(visible_controls(c.text), c.shown);
  }
}

// Interface names go through the same cleaning as device names, at any width.
TEST(TerminalLabel, CutsAtTheColumnsGiven) {
  EXPECT_EQ(terminal_label("eth\x1b[2J0", 16), "eth[2J0");
  EXPECT_EQ(terminal_label("\u6F22\u6F22\u6F22", 5), "\u6F22\u6F22");
  EXPECT_EQ(terminal_label("\u200B", 16), "");
}

}  // namespace
}  // namespace ostlink::protocol
