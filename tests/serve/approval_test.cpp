// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/approval.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "sys/fd.hpp"

namespace ostlink::serve {
namespace {

// The code shown on the host must be the one the phone computes from the same
// digest: big-endian first four bytes, modulo a million, zero-padded.
TEST(VerificationCode, FromTheFirstFourDigestBytes) {
  const struct {
    const char* why;
    uint8_t b0, b1, b2, b3;
    const char* code;
  } cases[] = {
      {"100,000 keeps its zeros", 0x00, 0x01, 0x86, 0xA0, "100-000"},
      {"small value padded to six digits", 0x00, 0x00, 0x00, 0x07, "000-007"},
      {"largest value wraps modulo a million", 0xFF, 0xFF, 0xFF, 0xFF, "967-295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Digest digest{};
    digest.fill(0xAB);  // later bytes must not matter
    digest[0] = c.b0, digest[1] = c.b1, digest[2] = c.b2, digest[3] = c.b3;
    EXPECT_EQ(verification_code(digest), c.code);
  }
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Only what the terminal shows harmlessly reaches it from the phone's name: a
// name must not move the cursor, reorder the line, or reach a second line
// where it could draw a "Verify:" of its own.
TEST(CleanDisplayName, DropsControlsAndCapsLength) {
  const std::string a200(200, 'a');
  const struct {
    const char* why;
    std::string name;
    std::string shown;
  } cases[] = {
      {"ordinary name kept", "Pixel 8", "Pixel 8"},
      {"empty name", "", "Unknown device"},
      {"only controls and spaces", "\t \x01\x7f  ", "Unknown device"},
      {"only Unicode spaces", "\u00a0\u3000\u2028", "Unknown device"},
      {"only C1 controls", "\xC2\x85\xC2\x9B", "Unknown device"},
      {"200 characters keep the first 80", a200, std::string(80, 'a')},
      {"80 kept characters counted after dropping", "\t" + a200, std::string(80, 'a')},
      {"escape removed, tab is white space", "Ph\tone\x1b[31m", "Ph one[31m"},
      {"C1 CSI removed", "a\xC2\x9B" "31mb", "a31mb"},
      {"spaces trimmed and folded, any kind", "  my\u00a0 \u2003phone\u202f", "my phone"},
      {"zero-width space between spaces folds with them", "Work \u200b phone", "Work phone"},
      {"decomposed accents composed (NFC)", "Te\u0301le\u0301phone", "T\u00e9l\u00e9phone"},
      {"a cut does not leave a space at the end", std::string(79, 'a') + " b", std::string(79, 'a')},
      {"non-ASCII kept and counted as one", "T\xC3\xA9l\xC3\xA9phone", "T\xC3\xA9l\xC3\xA9phone"},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"bidi override dropped", "evil\u202Egnp.exe", "evilgnp.exe"},
      {"bidi isolates dropped", "\u2066a\u2069", "a"},
      {"zero-width space, joiner and BOM dropped", "a\u200Bb\u200Dc\uFEFF", "abc"},
      {"line and paragraph separators are white space", "a\u2028Verify: 1\u2029", "a Verify: 1"},
      {"only format characters", "\u200B\u202E\uFEFF", "Unknown device"},
      {"wide characters count two", repeat("\u6F22", 50), repeat("\u6F22", 40)},
      {"a wide character that would pass 80 columns is left out", "a" + repeat("\u6F22", 40),
       "a" + repeat("\u6F22", 39)},
      {"fullwidth letters count two", repeat("\uFF36", 41), repeat("\uFF36", 40)},
      {"emoji count two", repeat("\U0001F600", 41), repeat("\U0001F600", 40)},
      {"combining marks take no column", repeat("a\u0308\u0331", 80), repeat("\u00e4\u0331", 80)},
      {"at most three marks on one character", "x" + repeat("\u0301", 6), "x" + repeat("\u0301", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(clean_display_name(c.name), c.shown);
  }
}

// A terminal stand-in: the prompt reads `in` and writes `out`.
struct PromptPipes {
  sys::Fd in_read, in_write, out_read, out_write;
  PromptPipes() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    in_read.reset(in[0]), in_write.reset(in[1]), out_read.reset(out[0]), out_write.reset(out[1]);
  }
  sys::Console console() const { return sys::Console{in_read.get(), out_write.get(), out_write.get()}; }
  std::string output() {
    out_write.reset();
    return sys::read_all(out_read.get()).value_or("<read failed>");
  }
};

Clock::time_point in_seconds(int s) { return Clock::now() + std::chrono::seconds(s); }

// The answer is read as one line and nothing typed after it is swallowed.
TEST(PromptApproval, ReadsOneLine) {
  const struct {
    const char* why;
    std::string typed;
    bool close_input;
    Approval answer;
  } cases[] = {
      {"yes approves", "yes\n", false, Approval::Yes},
      {"no refuses", "n\n", false, Approval::No},
      {"empty line refuses", "\n", false, Approval::No},
      {"end of input refuses", "", true, Approval::No},
      {"last line without line feed at end of input", "y", true, Approval::Yes},
      {"an overlong line is no, whatever it starts with", "y" + std::string(100, ' ') + "x\n", false,
       Approval::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    PromptPipes p;
    ASSERT_TRUE(sys::write_all(p.in_write.get(), c.typed));
    if (c.close_input) p.in_write.reset();
    auto got = prompt_approval(p.console(), in_seconds(10));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.answer);
    EXPECT_EQ(p.output(), "Approve? [y/N] ");
  }
}

TEST(PromptApproval, LeavesTypedAheadInput) {
  PromptPipes p;
  ASSERT_TRUE(sys::write_all(p.in_write.get(), "y\nnext"));
  EXPECT_EQ(prompt_approval(p.console(), in_seconds(10)).value(), Approval::Yes);
  p.in_write.reset();
  EXPECT_EQ(sys::read_all(p.in_read.get()).value(), "next");
}

// Nobody answers (or only half a line): the prompt gives up by itself at the
// deadline, so the worker thread cannot outlive the window.
TEST(PromptApproval, ExpiresAtTheDeadline) {
  for (const std::string typed : {"", "ye"}) {
    SCOPED_TRACE(typed);
    PromptPipes p;
    ASSERT_TRUE(sys::write_all(p.in_write.get(), typed));
    auto got = prompt_approval(p.console(), Clock::now() + std::chrono::milliseconds(100));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Approval::Expired);
    EXPECT_EQ(p.output(), "Approve? [y/N] \nPairing code expired.\n");
  }
}

TEST(PromptApproval, PastDeadlineWritesNothing) {
  PromptPipes p;
  EXPECT_EQ(prompt_approval(p.console(), Clock::now()).value(), Approval::Expired);
  EXPECT_EQ(p.output(), "");
}

}  // namespace
}  // namespace ostlink::serve
