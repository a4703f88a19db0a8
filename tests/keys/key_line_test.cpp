// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/key_line.hpp"

#include "keys/fingerprint.hpp"
#include "keys/sshd_line.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostlink::keys {
namespace {

const std::string kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
const std::string kEdOther = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ";
const std::string kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDwGdxKo0X5QINJFILbW0gcEy9MmYKST/RZ/cX+6OznN/8XTzU7bDVEx6GycTZGk1tW"
    "tSgZqfBuABL3kUdQp/7sI81Xdg7UV0hc2Xqk1ksjhtbsZ9SlPQIR5XM1k5TaJa59YgWfCCgfOMngWzlujSXEcrDMmQXaqpzjhfS5v7FtdQ==";
const std::string kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOy9x9O1WkAK2xhIqwAsSDyKM/Mtd9bjRch"
    "YWC4K83cl7JbWVlgak8Cy5/kSRB1INbDL1tiAkSQHsDEz42/NDrI=";

// The quick comparison must give exactly the answer of sshd's reading, also
// for lines that are the same key written another way and for lines where
// the key text appears in a place that does not count.
TEST(IdentityMatcher, AgreesWithSshdReading) {
  const struct {
    const char* why;
    const std::string& wanted;
    std::string line;
    bool same;
  } cases[] = {
      {"the same text", kEd, kEd, true},
      {"own comment, CR and options", kEd, "restrict,from=\"a b\" " + kEd + " phone\r", true},
      {"another key of the type", kEd, kEdOther + " " + kEd.substr(12), false},
      {"our key only inside a quoted option", kEd, "command=\"" + kEd + "\" " + kEdOther, false},
      {"commented out", kEd, "#" + kEd, false},
      {"options made of a key name", kEd, "ssh-rsa " + kEd, true},
      {"a bare key of another type before ours", kEd, kRsa + " " + kEd, false},
      // sshd refuses a blob with anything after the key.
      {"blob with bytes after the key", kEd,
       "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRXAAAAAA==", false},
      {"signature name over an RSA blob", kRsa, "rsa-sha2-512 " + kRsa.substr(8), true},
      {"CR and vertical tab inside the Base64", kEd, "ssh-ed25519 AAAAC3NzaC1lZDI1\r\vNTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX", true},
      {"NUL after the Base64", kEd, kEd + std::string("\0junk", 5), true},
      {"no-break space before the key", kEd, "restrict\u00a0" + kEd, false},
      {"alias name for the type", kRsa, "rsa " + kRsa.substr(8), false},
      {"rsa exponent with a needless zero byte", kRsa,
       "ssh-rsa AAAAB3NzaC1yc2EAAAAEAAEAAQAAAIEA8BncSqNF+UCDSRSC21tIHBMvTJmCkk/0Wf3F/ujs5zf/F081O2w1RMehsnE2RpNb"
       "VrUoGanwbgAS95FHUKf+7CPNV3YO1FdIXNl6pNZLI4bW7GfUpT0CEeVzNZOU2iWufWIFnwgoHzjJ4Fs5bo0lxHKwzJkF2qqc44X0ub+xbXU=",
       true},
      {"rsa key itself", kRsa, "from=\"x\" " + kRsa + " c", true},
      {"ecdsa key itself", kEcdsa, kEcdsa, true},
      {"ecdsa against an ed25519 line", kEcdsa, kEd, false},
      {"blank", kEd, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto matcher = IdentityMatcher::for_entry(c.wanted);
    ASSERT_TRUE(matcher) << matcher.error().text();
    const auto read = read_sshd_line(c.line);
    EXPECT_EQ(read && read->key.identity() == matcher->identity(), c.same);
    EXPECT_EQ(matcher->matches(c.line), c.same);
  }
}

// `list` shows what surrounds the key: the options field and the comment.
TEST(ReadKeyLine, SplitsOptionsKeyAndComment) {
  const struct {
    const char* why;
    std::string line;
    std::string_view options, comment;
  } cases[] = {
      {"bare, no comment", kEd, "", ""},
      {"bare with comment", " " + kEd + "  me@phone  two words \r", "", "me@phone  two words"},
      {"options and comment", "restrict,command=\"a b\"\t " + kEd + " c", "restrict,command=\"a b\"", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto line = read_key_line(c.line);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->type, "ssh-ed25519");
    EXPECT_EQ(line->options, c.options);
    EXPECT_EQ(line->comment, c.comment);
  }
}

// `list` reads canonical Ed25519 lines without the key library; it must come
// to the same reading, fingerprint and reason as the library does, and the
// library must indeed take any 32 bytes as such a key.
TEST(SummarizeKeyLine, AgreesWithTheKeyLibrary) {
  const std::string lines[] = {
      kEd + " me@phone",
      "restrict,command=\"a b\" " + kEd + " c",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA all zero",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP////////////////////////////////////////// all ones",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRXAAAAAA== trailing",
      "ssh-rsa " + kEd,
      kRsa + " r",
      kEcdsa,
      "ssh-ed25519 AAAA*broken",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk",
      "# " + kEd,
  };
  for (const auto& text : lines) {
    SCOPED_TRACE(text);
    const auto quick = summarize_key_line(text);
    const auto full = read_key_line(text);
    ASSERT_EQ(quick.has_value(), full.has_value());
    if (!full) {
      EXPECT_EQ(quick.error(), full.error());
      continue;
    }
    EXPECT_EQ(quick->options, full->options);
    EXPECT_EQ(quick->type, full->type);
    EXPECT_EQ(quick->comment, full->comment);
    EXPECT_EQ(quick->fingerprint, fingerprint_text(full->key.get()).value());
  }
}

}  // namespace
}  // namespace ostlink::keys
