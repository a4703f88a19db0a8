// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/line_verdict.hpp"
#include "keys/sshd_line.hpp"
#include "keys/sshd_options.hpp"

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostlink::keys {
namespace {

// Checks how one authorized_keys line is read and judged as sshd would do it: which key a spelling
// gives, where a field ends, how its Base64 decodes, and what the options and dates make of the
// line. Each test but the field-end one walks a table and puts the failing row's name or text in
// its trace. The keys below are shared, and many rows are built by cutting them up and joining the
// pieces with the bytes under test. The last test also changes the process's TZ, so it depends on
// running to its end.
const std::string kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
// Twelve is the length of the type name and the space after it. This must stay below kEd, because
// globals of one source file are initialised in the order they are written.
const std::string kEdB64 = kEd.substr(12);
const std::string kEdFp = "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE";
// Only the blob, without a type name, so that rows can put ssh-rsa, rsa-sha2-256 or rsa-sha2-512
// in front of the same key.
const std::string kRsaB64 =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDwGdxKo0X5QINJFILbW0gcEy9MmYKST/RZ/cX+6OznN/8XTzU7bDVEx6GycTZGk1tW"
    "tSgZqfBuABL3kUdQp/7sI81Xdg7UV0hc2Xqk1ksjhtbsZ9SlPQIR5XM1k5TaJa59YgWfCCgfOMngWzlujSXEcrDMmQXaqpzjhfS5v7FtdQ==";
// Expected whichever RSA name stands before the blob, since a fingerprint is a hash of the blob
// and not of the line.
const std::string kRsaFp = "SHA256:9u3Q8d3KOpFGM7I3NKxGOjrUDyapG3D+8QqM1eOby/A";
const std::string kEcdsaB64 =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBOy9x9O1WkAK2xhIqwAsSDyKM/Mtd9bjRchYWC4K83cl7JbWVlgak8Cy"
    "5/kSRB1INbDL1tiAkSQHsDEz42/NDrI=";
// From ssh-keygen -t dsa; its fingerprint as ssh-keygen -l shows it.
const std::string kDsaB64 =
    "AAAAB3NzaC1kc3MAAACBAKG+Zs5mmuil0jGcwNIv7flRAXEex3vA+cycAGOFlrYAX6WR6f5YR0a3JgnIO1xpk5rEP9sIa27zJpL6b1hCTlcU"
    "n6CIXb2ZQAg7tDXGMnKlXKNaUnipfxe1Xr9nCMmM7/4oIdS7W5Ct1/6KHUqoIW29lAUELCBE4cYZgPxZ9GnhAAAAFQDQx55YFHTiJdnADhYV"
    "XSh0lL/3HwAAAIAL+80z49ywjQ/Xs7Ll+f32Z0f3oOtMH14brzv4GABICwmj5OyeOuggchOdN/kD7tZC4ZzZJsYsSJuzGKGIbLTUyc35t7BJ"
    "55EG5Fn9ZGPP9xaq3WhVMAG+QZGPWJdokRlFNHBimLe3VFqkVmvQraGRUdU/jxVdtywLisvuTweUkQAAAIALtGq2WbZirsPmR0+A9I/9Ldcw"
    "9hUT5Tq6+IR+z4/u/5syMaf4dEo+tL8jgVYv9jjSqSVFhffD4EUfMkJ3+KjTpChlSp8UaFO+brUKe4BGShyEHKQQ9iT2ScViJvuO/EEUXfP2"
    "0YfcopnPhexV9A9CNkASnqAazuXPXyffApxxwg==";
const std::string kDsaFp = "SHA256:YIN8UoxFH+jT9MFxkEDlNAN0FAN8FqV/6nEHIQG2hbg";

// Which key sshd reads from a line, if any: every spelling sshd takes gives
// the key's one fingerprint, every one it refuses gives none.
TEST(SshdLine, ReadsTheKeyEverySpellingHolds) {
  const struct {
    const char* why;
    // Rows with a NUL byte pass an explicit length; built from the literal alone, the string would
    // end at the NUL and the row would test something else.
    std::string line;
    std::string fingerprint;  // empty: no key
    // Left out, this still claims something for a row that gives a key: its comment must be empty.
    // So the text after the NUL in the "NUL ends the line" row must not turn up as a comment.
    std::string_view comment = "";
  } cases[] = {
      {"canonical", kEd, kEdFp},
      {"comment kept with its TAB", kEd + " a\tb\r", kEdFp, "a\tb"},
      {"rsa-sha2-256 over an RSA blob", "rsa-sha2-256 " + kRsaB64, kRsaFp},
      {"rsa-sha2-512 over an RSA blob", "rsa-sha2-512\t" + kRsaB64 + " c", kRsaFp, "c"},
      {"vertical tab inside the Base64", "ssh-ed25519 " + kEdB64.substr(0, 9) + "\v" + kEdB64.substr(9), kEdFp},
      {"form feed and CR inside the Base64", "ssh-ed25519 " + kEdB64.substr(0, 9) + "\f\r" + kEdB64.substr(9),
       kEdFp},
      {"line feed after the Base64", kEd + "\n", kEdFp},
      {"NUL ends the line", kEd + std::string("\0 ssh-rsa junk", 14), kEdFp},
      {"options, then a CR in the Base64", "restrict ssh-ed25519 " + kEdB64.substr(0, 4) + "\r" + kEdB64.substr(4),
       kEdFp},
      {"ssh-dss", "ssh-dss " + kDsaB64, kDsaFp},
      {"ecdsa", "ecdsa-sha2-nistp256 " + kEcdsaB64, "SHA256:"},  // checked below: a fingerprint at all
      {"Latin-1 comment", kEd + " Ren\xe9@old-host", kEdFp, "Ren\xe9@old-host"},
      {"indent of spaces and TABs", " \t " + kEd, kEdFp},
      {"quoted space and escaped quote in the options", "command=\"a \\\" b\" " + kEd, kEdFp},
      {"vertical-tab indent", "\v" + kEd, ""},
      {"no-break space indent", "\u00a0" + kEd, ""},
      {"no-break space between options and key", "restrict\u00a0" + kEd, ""},
      {"no-break space after the type", "ssh-ed25519\u00a0" + kEdB64, ""},
      {"trailing bytes after an Ed25519 key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRXAAAA", ""},
      {"no padding", "ecdsa-sha2-nistp256 " + kEcdsaB64.substr(0, kEcdsaB64.size() - 1), ""},
      {"padding too long", kEd + "=", ""},
      {"URL-safe Base64", "ssh-rsa " + std::string("AAAAB3NzaC1yc2EAAAADAQABAAAAgQDwGdxKo0X5QINJFILbW0gcEy9MmYKST_RZ"), ""},
      {"type name in capitals", "SSH-ED25519 " + kEdB64, ""},
      {"another type's name", "ssh-rsa " + kEdB64, ""},
      {"another curve's name", "ecdsa-sha2-nistp384 " + kEcdsaB64, ""},
      {"certificate name over a plain blob", "ssh-ed25519-cert-v01@openssh.com " + kEdB64, ""},
      {"unterminated quote", "command=\"x " + kEd, ""},
      {"type name alone", "ssh-ed25519", ""},
      {"comment", "# " + kEd, ""},
      {"NUL first", std::string("\0", 1) + kEd, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto read = read_sshd_line(c.line);
    if (c.fingerprint.empty()) {
      // The message is evaluated only when the check fails, that is when a key was read after all,
      // so reading through the result here is sound.
      EXPECT_FALSE(read) << read->key.fingerprint();
      continue;
    }
    // ASSERT leaves the test at the first row without a key, because the checks after it read
    // through the result.
    ASSERT_TRUE(read) << read.error().text;
    // A prefix is compared so that the ecdsa row can ask for just "SHA256:"; the other rows give
    // their whole expected text.
    EXPECT_TRUE(read->key.fingerprint().starts_with(c.fingerprint)) << read->key.fingerprint();
    EXPECT_EQ(read->comment, c.comment);
  }
  // The reasons a person is shown for white space that only looks right.
  EXPECT_EQ(read_sshd_line("\v" + kEd).error().text, "sshd skips only spaces and TABs at the start of a line");
  // A field ends only at a space or TAB, so "restrict", the no-break space and "ssh-ed25519" are a
  // single field here, and no type name stands before the Base64.
  EXPECT_EQ(read_sshd_line("restrict\u00a0" + kEd).error().text, "a no-break space separates nothing for sshd");
  // The canonical identity is what ssh-keygen would write, whatever the spelling.
  EXPECT_EQ(read_sshd_line("rsa-sha2-512 " + kRsaB64)->key.identity(), "ssh-rsa " + kRsaB64);
}

// A field ends at its first space or TAB wherever it falls in a word of
// eight bytes, and at no byte next to them in value, nor one with the high
// bit set.
TEST(SshdLine, EndsAFieldAtItsFirstSeparator) {
  // Bytes a word-wide search could mistake for a separator: 0x1f and 0x21 lie on either side of
  // the space, 0x08 and the line feed on either side of TAB, and 0xa0 and 0x89 are the two
  // separators with the high bit set.
  constexpr std::string_view kFiller = "!\x1f\x08\n\xa0\x89\xa9\x80z";
  // Up to 20 bytes covers the empty text, texts shorter than a word, and two full words with a
  // tail of four.
  for (size_t size = 0; size <= 20; ++size) {
    std::string text;
    // Adding the size shifts the filler, so its bytes fall on different places of a word from one
    // size to the next; size 3 starts at the line feed.
    for (size_t i = 0; i < size; ++i) text += kFiller[(i + size) % kFiller.size()];
    EXPECT_EQ(sshd_field_end(text), size) << size;
    for (size_t at = 0; at < size; ++at) {
      for (const char separator : {' ', '\t'}) {
        std::string with = text;
        with[at] = separator;
        // A later separator of the other kind must not win: with size 20 and a space at 3, byte 19
        // becomes a TAB and the answer stays 3. When the first separator is itself the last byte
        // this is skipped, as it would overwrite the one being tested.
        if (at + 1 < size) with[size - 1] = separator == ' ' ? '\t' : ' ';
        EXPECT_EQ(sshd_field_end(with), at) << size << " " << at;
      }
    }
  }
}

// b64_pton: white space skipped anywhere, padding required, unused bits zero.
TEST(SshdLine, DecodesBase64AsOpenSsh) {
  const struct {
    std::string_view text;
    // nullopt means refused, which differs from an empty result: the empty text decodes to zero
    // bytes and is accepted. "QQ==" and "QR==" differ only in the four bits left over after the
    // one byte; Q leaves 0000 there, R leaves 0001 and is refused.
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"QUJD", "ABC"}, {"QUI=", "AB"}, {"QQ==", "A"}, {"Q Q = =", "A"}, {"QQ=\r=", "A"}, {"\vQUJD\r\n", "ABC"},
      {"", ""},        {"QUI", std::nullopt}, {"QQ=", std::nullopt}, {"QUJD=", std::nullopt}, {"QR==", std::nullopt},
      {"QQ==x", std::nullopt}, {"Q===", std::nullopt}, {"QU-D", std::nullopt}, {"QUJD\xe9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = sshd_base64_decode(c.text);
    ASSERT_EQ(got.has_value(), c.bytes.has_value());
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.bytes);
    }
    // Room for each accepted row, the longest of which gives three bytes.
    std::array<uint8_t, 4> buffer;
    const auto into = sshd_base64_decode_into(c.text, buffer);
    ASSERT_EQ(into.has_value(), c.bytes.has_value());
    if (into) {
      // Only the returned count of bytes is compared; the buffer starts uninitialised, so what
      // lies past that count has no meaning.
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*into)), *c.bytes);
    }
  }
  // Too little room is told apart from text that is no Base64.
  std::array<uint8_t, 4> buffer;
  // Eight characters stand for six bytes, two more than the buffer holds.
  EXPECT_EQ(sshd_base64_decode_into("QUJDQUJD", buffer).error(), DecodeFault::TooLong);
  // The first four characters give three bytes and fit, so the '-' is what must be reported.
  EXPECT_EQ(sshd_base64_decode_into("QUJD-UJD", buffer).error(), DecodeFault::Invalid);
}

// What sshd makes of the options and the dates, for a plain key offered from
// 127.0.0.1 at kNow: accepted, expired, from=.
TEST(LineVerdict, JudgesOptionsAsSshd) {
  // The expiry rows sit around this second: 20261216101912Z still admits, 20261216101911Z has
  // expired. Dates without a Z are read in local time, hence the fixed TZ before the table.
  constexpr uint64_t kNow = 1797416352;  // 2026-12-16T10:19:12Z
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const struct {
    std::string options;
    // Says only that sshd takes the options. An expired date or a from= that refuses the address
    // leaves it true and shows in the next two fields.
    bool accepted;
    bool expired = false;
    // Any is the answer for options without a from=.
    FromVerdict from = FromVerdict::Any;
  } cases[] = {
      {"restrict,pty", true},
      {"RESTRICT,No-Pty,COMMAND=\"x\"", true},
      {",,no-agent-forwarding,", true},
      {"verify-required,no-touch-required", true},
      {"foo", false},
      {"no-restrict", false},
      {"ptyx", false},
      {"command=x", false},
      {"command=\"a\",command=\"b\"", false},
      {"command =\"x\"", false},
      {"environment=\"A_1=x y\"", true},
      {"environment=\"A-B=1\"", false},
      {"environment=\"AB\"", false},
      {"permitopen=\"localhost:22\",permitopen=\"[::1]/ssh\"", true},
      {"permitopen=\"localhost\"", false},
      {"permitopen=\"localhost:0\"", false},
      {"permitlisten=\"8080\"", true},
      {"tunnel=\"ANY\"", true},
      {"tunnel=\"x\"", false},
      {"principals=\"root\"", false},
      {"cert-authority", false},
      {"expiry-time=\"20991231\"", true},
      {"expiry-time=\"20991231Z\"", true},
      {"expiry-time=\"20991231utc\"", true},
      {"expiry-time=\"20990230Z\"", true},
      {"expiry-time=\"2099 1 1\"", true},
      {"expiry-time=\"20991231240000Z\"", false},
      {"expiry-time=\"209912311260\"", false},
      {"expiry-time=\"2099010112Z\"", false},
      {"expiry-time=\"19700101Z\"", false},
      {"expiry-time=\"19691231\"", false},
      {"expiry-time=\"20261216101912Z\"", true},                 // the second itself still admits
      {"expiry-time=\"20261216101911Z\"", true, true},
      {"expiry-time=\"20991231\",expiry-time=\"20200101\"", true, true},  // the earliest wins
      {"from=\"127.0.0.1\"", true, false, FromVerdict::Permits},
      {"from=\"127.0.0.0/8\"", true, false, FromVerdict::Permits},
      {"from=\"127.0.0.?\"", true, false, FromVerdict::Permits},
      {"from=\"127.1\"", true, false, FromVerdict::Permits},
      {"from=\"!127.0.0.1,*\"", true, false, FromVerdict::Refuses},
      {"from=\"127.0.0.1/8\"", true, false, FromVerdict::Refuses},
      {"from=\"127.0.0.1,\"", true, false, FromVerdict::Refuses},
      {"from=\"10.0.0.0/8\"", true, false, FromVerdict::Refuses},
      {"from=\"localhost\"", true, false, FromVerdict::Refuses},
      {"from=\"127.0.0.1,!evil.example\"", true, false, FromVerdict::Permits},  // UseDNS no: the address text
      {"from=\"!localhost,*\"", true, false, FromVerdict::Permits},
      {"from=\"a\",from=\"b\"", false},
  };
  // Only EXPECT is used in this loop; an ASSERT would return before TZ is unset and leave UTC in
  // force for later tests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // The release is fixed because the verdict is asked for under the rules of a given sshd.
    const auto v = judge_line(c.options + " " + kEd, kNow, "127.0.0.1", SshdRules{.release = {9, 2}});
    // `command ="x"` holds no key at all: the key is read after its space.
    EXPECT_EQ(v.accepted(), c.accepted) << v.refusal << v.no_key;
    // Refused rows leave the last two fields at their defaults, which are not expectations.
    if (!c.accepted) continue;
    EXPECT_EQ(v.expired, c.expired);
    EXPECT_EQ(v.from, c.from);
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ostlink::keys
