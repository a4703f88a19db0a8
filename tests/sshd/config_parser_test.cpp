// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/config_parser.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sshd/sshd_test_output.hpp"

namespace ostlink::sshd {
namespace {

using namespace std::string_literals;
using Words = std::vector<std::string>;
// 9.2 and 8.4 sit on either side of 8.7, the release where the cases below expect the splitting
// rules to change, so each case picks its rules by naming one of these two.
constexpr keys::SshdRelease kNew{9, 2};
constexpr keys::SshdRelease kOld{8, 4};

// Each line splits into the keyword and arguments the release reads; a
// difference here makes every setting after it wrong.
TEST(ParseSshdConfig, SplitsLinesAsTheReleaseDoes) {
  const struct {
    std::string_view why;
    // A std::string, not a view, because one case holds a NUL. Its literal has the s suffix, which
    // keeps the full length; a plain literal would be cut at the NUL. There "a", NUL, "junk" and
    // the newline are followed by "b c": the rest of the first line and its newline are dropped,
    // so "a" runs on into "b" and the arguments are "ab" and "c".
    std::string bytes;
    keys::SshdRelease release;
    // Comment and blank lines give no entry, so an extra or missing line fails the comparison as
    // much as a wrong word does.
    std::vector<Words> lines;  // keyword first
  } cases[] = {
      {"comments, blank lines, leading blanks", "# c\n\n   \t Port 22\n#Port 1\n", kNew, {{"port", "22"}}},
      {"keyword case and = in its forms", "MaxAuthTries=3\nUseDNS = yes\nX =y\n", kNew,
       {{"maxauthtries", "3"}, {"usedns", "yes"}, {"x", "y"}}},
      {"CRLF and a form feed at the end", "StrictModes no\r\nPort 2\f\n", kNew,
       {{"strictmodes", "no"}, {"port", "2"}}},
      {"quotes and escapes from 8.7", "AuthorizedKeysFile \"a b\" 'c d' e\\ f g\\\"h\n", kNew,
       {{"authorizedkeysfile", "a b", "c d", "e f", "g\"h"}}},
      {"a trailing comment from 8.7", "AuthorizedKeysFile a # b c\n", kNew, {{"authorizedkeysfile", "a"}}},
      {"before 8.7 a # anywhere ends the line", "AuthorizedKeysFile a#b c\nPort 2 # x\n", kOld,
       {{"authorizedkeysfile", "a"}, {"port", "2"}}},
      {"before 8.7 double quotes only, and = splits", "AuthorizedKeysFile \"a b\" 'c\nX a=b\n", kOld,
       {{"authorizedkeysfile", "a b", "'c"}, {"x", "a", "b"}}},
      {"a NUL ends the line and swallows its end", "AuthorizedKeysFile a\0junk\nb c\nUseDNS no\n"s, kNew,
       {{"authorizedkeysfile", "ab", "c"}, {"usedns", "no"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_sshd_config(c.bytes, c.release);
    // ASSERT leaves the whole test at the first refused case, before *parsed is read.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    std::vector<Words> got;
    for (const auto& line : *parsed) {
      // The keyword and its arguments are put into one list so that a single comparison covers
      // both. The keyword is expected in lower case, while arguments keep their case.
      Words words{line.keyword};
      words.insert(words.end(), line.args.begin(), line.args.end());
      got.push_back(words);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// sshd refuses the whole file for these; so must we, naming the line.
TEST(ParseSshdConfig, RefusesWhatSshdRefuses) {
  const struct {
    std::string_view why, bytes, error;
  } cases[] = {
      {"a keyword without argument", "Port 22\nUseDNS\n", "line 2: no argument after keyword \"UseDNS\""},
      {"a quote left open", "AuthorizedKeysFile \"a b\n", "line 1: invalid quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_sshd_config(c.bytes, kNew);
    ASSERT_FALSE(parsed.has_value());
    // The error quotes the keyword as the file spells it, "UseDNS", although parsed lines carry it
    // in lower case.
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

// sshd -T's output: the old name of the algorithm setting, a command's whole
// text, the settings that add up.
TEST(ParseSshdTestOutput, ReadsKeywordAndValue) {
  // There is no result to check for failure here: a line without a value, such as "noise", is left
  // out and the rest is still read.
  const auto s = parse_sshd_test_output(
      "port 22\nport 2222\nlistenaddress [::1]:22\npubkeyacceptedkeytypes a,b\n"
      "authorizedkeyscommand /bin/x  %u %f\nauthorizedkeysfile .ssh/a .ssh/b\nrevokedkeys /etc/ssh/a b\nnoise\n");
  EXPECT_EQ(s.ports, (Words{"22", "2222"}));
  EXPECT_EQ(s.listen_addresses, (Words{"[::1]:22"}));
  EXPECT_EQ(s.values.at("pubkeyacceptedalgorithms"), (Words{"a,b"}));
  // The value is the rest of the line as one word, so both blanks before %u survive. The
  // authorizedkeysfile line, by contrast, is split at its blanks into two entries.
  EXPECT_EQ(s.values.at("authorizedkeyscommand"), (Words{"/bin/x  %u %f"}));
  EXPECT_EQ(s.values.at("authorizedkeysfile"), (Words{".ssh/a", ".ssh/b"}));
  EXPECT_EQ(s.values.at("revokedkeys"), (Words{"/etc/ssh/a b"}));
  EXPECT_TRUE(s.from_sshd);
  EXPECT_FALSE(s.values.contains("noise"));
}

}  // namespace
}  // namespace ostlink::sshd
