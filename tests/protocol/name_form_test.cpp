// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/name_form.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

// Names a person cannot tell apart on the terminal have one normal form, and
// the normal form is its own: recording it and reading it back changes nothing.
TEST(NormalName, LookAlikesMeetInOneForm) {
  const struct {
    const char* why;
    std::string name;
    std::string_view normal;
  } cases[] = {
      {"plain", "Work phone", "Work phone"},
      {"trailing space", "Work phone ", "Work phone"},
      {"no-break space", "Work\u00a0phone", "Work phone"},
      {"ideographic space and a tab", "Work\u3000\tphone", "Work phone"},
      {"zero-width space inside a word", "Work ph\u200Bone", "Work phone"},
      {"zero-width joiner and word joiner", "\u2060Work\u200D phone", "Work phone"},
      {"bidi override", "Work \u202Ephone\u202C", "Work phone"},
      {"line separator", "Work\u2028phone", "Work phone"},
      {"decomposed accent", "Jo\u0308rg", "J\u00f6rg"},
      {"controls and escape", "\x1b[2JWork\x07 phone\x7f", "[2JWork phone"},
      {"bad UTF-8 shows as U+FFFD", "a\xFF", "a\uFFFD"},
      {"a mark with nothing under it goes, with the space it uncovers", "\u0301 a", "a"},
      {"only invisible characters", "\u200B\u202E \u00a0", ""},
      // Default-ignorable code points, and letters a terminal draws blank.
      {"variation selector", "Work\uFE0F phone", "Work phone"},
      {"combining grapheme joiner", "Work \u034Fphone", "Work phone"},
      {"tag characters", "Work phone\U000E0041\U000E007F", "Work phone"},
      {"Hangul choseong filler as the space", "Work\u115Fphone", "Work phone"},
      {"Hangul filler as the space", "Work\u3164phone", "Work phone"},
      {"halfwidth Hangul filler beside a space", "Work \uFFA0phone", "Work phone"},
      {"Khmer inherent vowel as the space", "Work\u17B4phone", "Work phone"},
      {"Braille blank as the space", "Work\u2800phone", "Work phone"},
      {"only blank letters", "\u3164\u2800", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string normal = normal_name(c.name);
    EXPECT_EQ(normal, c.normal);
    EXPECT_EQ(normal_name(normal), normal);
    EXPECT_EQ(normal_text(c.name), c.normal);
  }
  EXPECT_EQ(normal_name(std::string(100, 'a')), std::string(80, 'a'));
  EXPECT_EQ(normal_text(std::string(100, 'a')), std::string(100, 'a'));
}

// The loose form finds what a person typed differently: case, curly quotes,
// fullwidth letters. It is never used to select, only to hint.
TEST(LooseForm, MeetsWhatAPersonMightType) {
  EXPECT_EQ(loose_form("Alice\u2019s IPHONE"), loose_form("alice's iphone"));
  EXPECT_EQ(loose_form("\u201cWork\u201d"), loose_form("\"work\""));
  EXPECT_EQ(loose_form("\uFF37ork"), loose_form("work"));
  EXPECT_NE(loose_form("Work phone"), loose_form("Workphone"));
}

// A name that could pass for a fingerprint, a hand-added key's comment or
// one of list's marks is told apart from the ordinary names around it.
TEST(ImpersonatedField, FindsNamesShapedLikeOtherFields) {
  constexpr std::string_view fingerprint = "a key fingerprint";
  constexpr std::string_view mark = "a key comment or a mark of ostlink list";
  const struct {
    const char* why;
    std::string_view name;
    std::optional<std::string_view> field;
  } cases[] = {
      {"another key's fingerprint", "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE", fingerprint},
      {"fingerprint in lower case", "sha256:anything", fingerprint},
      {"fingerprint in fullwidth letters", "\uFF33\uFF28\uFF21\uFF12\uFF15\uFF16\uFF1Ax", fingerprint},
      {"a comment in parentheses", "(user@laptop)", mark},
      {"fullwidth parentheses", "\uFF08user@laptop\uFF09", mark},
      {"a mark in brackets", "[pairing credential, expired]", mark},
      {"ordinary name", "Work phone", std::nullopt},
      {"a fingerprint later in the name", "phone SHA256:x", std::nullopt},
      {"brackets only in part", "[Work] phone", std::nullopt},
      {"parenthesis only at the end", "Pixel (old)", std::nullopt},
      {"the word alone", "SHA256", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(impersonated_field(c.name), c.field);
  }
}

}  // namespace
}  // namespace ostlink::protocol
