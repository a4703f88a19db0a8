// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <string>

#include <gtest/gtest.h>

#include "protocol/bare_key.hpp"
#include "sshd/host_key.hpp"

namespace ostlink::sshd {
namespace {

// Keys and fingerprints made with ssh-keygen (-l -E sha256), not with our code.
constexpr std::string_view kEd25519A = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea";
// The form is "SHA256:", 7 characters, and then 43 of Base64 without padding: 50 in all. 43
// characters carry 258 bits for a digest of 256, so the last two bits are spare and must be zero.
constexpr std::string_view kEd25519AFp = "SHA256:bbXpuKG6zhzdmnxq256TlqzFBzRl2f6OOg722cYNbU8";
// A second key of the same type, needed to test the tie between two keys of equal rank.
constexpr std::string_view kEd25519B = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEy1q/atefv1q7zK/MJp2FzSZR7UuIW1hp8kGu3wpbop";
constexpr std::string_view kEd25519BFp = "SHA256:mXhe4VT8IZgX1fUCWPH5SZ3xupG1AvwouipH1zOKCA0";
constexpr std::string_view kP256 =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBE1s1WYZS7gQ7sUMagjB34688ZPafbrEsvAUBwaRLtqy"
    "SQ4pTuywkkGKRD+d0zIgXAp4lw9H2NV2U9mui79s79A=";
constexpr std::string_view kP256Fp = "SHA256:Cax5Gr3JSb1B3uGnMTZ3XN3p7POfXCXQpcFXiPhWE+k";
constexpr std::string_view kP384 =
    "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBEyxCoLtM/OO/yYz04tZcv909EP6EBGePKBTis+zHwTe"
    "kuUlRu+elf6k4JId7T9ZCtWwNO3XzwtRrOH7kw0THYNh2Zu2yLZou7blvZhlED9MDT4iXGOZNrbPmQc/rU27OQ==";
constexpr std::string_view kP384Fp = "SHA256:BYKyZFgkzz9grs5dbVxRFjaagAXPwW38zA606egH3q4";
constexpr std::string_view kRsa =
    "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQDWQEv/SumA8B7nu6cuAWXMJ4SlapxVjFh6rSBFWNrLQ80ynGaKxVCA2q3napaLAE0JUEblsV0aHKTA"
    "FIyD+Z5xbM+qD/eBl9dv8alur5IPUyrrwP4+e5hMKO1H3BEuaIY2o88FLHBlICq5v/02ne21WeH1+0cCgDhnxT/K1qt8RQ==";
constexpr std::string_view kRsaFp = "SHA256:VZ6AMXKfGRFsz8lsDSXB9MdreNV6d+D9a/2oFHkd+wM";

// Builds a line as ssh-keyscan prints it: a host field, then the type and blob that the key
// constants already hold.
std::string scan_line(std::string_view key) { return "[127.0.0.1]:2222 " + std::string(key) + "\n"; }

// Our digest and Base64 must agree with OpenSSH's for every key kind.
TEST(FingerprintText, MatchesOpenSsh) {
  const struct {
    std::string_view line, fingerprint;
  } cases[] = {{kEd25519A, kEd25519AFp}, {kP256, kP256Fp}, {kP384, kP384Fp}, {kRsa, kRsaFp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20));
    const auto key = protocol::parse_bare_public_key(c.line);
    ASSERT_TRUE(key.has_value());
    // This overload takes a key and may fail, so its result is checked; the one for a digest, used
    // below, gives the text directly.
    const auto text = fingerprint_text(key->key.get());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.fingerprint);
    EXPECT_EQ(text->size(), 50u);
    // Parsing the text and writing it again must end at the same characters, which shows that the
    // two directions agree with each other as well as with OpenSSH.
    const auto digest = parse_fingerprint(*text);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(fingerprint_text(*digest), c.fingerprint);
  }
}

// Only the one canonical spelling of a digest is accepted, with the user's
// exact text returned; everything else names what is wrong.
TEST(CheckFingerprintOverride, AcceptsOnlyCanonicalText) {
  constexpr std::string_view prefix = "SSH fingerprint must start with SHA256:";
  constexpr std::string_view base64 = "SSH fingerprint is not valid Base64";
  constexpr std::string_view length = "SSH fingerprint must contain a 32-byte SHA-256 digest";
  const std::string fp(kEd25519AFp);
  // Drops the 7 characters of "SHA256:" and leaves the 43 of Base64, from which the cases build
  // texts that are wrong in one respect.
  const std::string body = fp.substr(7);
  // The expected errors also fix the order of the checks. The prefix comes first, so a leading
  // space is a prefix error. Bad characters come before the length: the text with "=" added and
  // the one with "A" added both have 44 characters after the prefix, yet the first is a Base64
  // error and the second a length error. In the trailing-bits case the final "8" (60, binary
  // 111100) becomes "9" (61, binary 111101), which sets a spare bit.
  const struct {
    std::string_view why;
    std::string text;
    std::string_view error;
  } cases[] = {
      {"padding at the end", fp + "=", base64},
      {"leading space", " " + fp, prefix},
      {"trailing space", fp + " ", base64},
      {"lower-case prefix", "sha256:" + body, prefix},
      {"prefix alone", "SHA256:", length},
      {"empty text", "", prefix},
      {"42 characters", "SHA256:" + std::string(42, 'A'), length},
      {"44 characters", "SHA256:" + body + "A", length},
      {"non-zero trailing bits", "SHA256:" + body.substr(0, 42) + "9", base64},
      {"URL-safe alphabet", "SHA256:" + std::string(42, '-') + "A", base64},
      {"MD5 form", "MD5:" + body, prefix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = check_fingerprint_override(c.text);
    ASSERT_FALSE(got.has_value());
    // Comparing the exact text matters: a check that refused everything for a single reason would
    // otherwise pass.
    EXPECT_EQ(got.error().text(), c.error);
  }
  EXPECT_EQ(check_fingerprint_override(fp).value(), fp);
}

// The rank table and the tie rule decide which key the device pins.
TEST(ChooseHostKey, PicksByRankThenOrder) {
  // A line counts only if its key can be used. In the two skipped cases the ssh-ed25519 line has
  // the best rank but a broken or mismatched blob, and the lower-ranked key after it must win.
  // kRsa.substr(8) cuts off "ssh-rsa " to leave the bare blob, which can then be put behind
  // another type or other separators.
  const struct {
    std::string_view why;
    std::string output, fingerprint;
  } cases[] = {
      {"ed25519 beats an earlier rsa", scan_line(kRsa) + scan_line(kEd25519A), std::string(kEd25519AFp)},
      {"P-256 beats an earlier P-384", scan_line(kP384) + scan_line(kP256), std::string(kP256Fp)},
      {"P-256 beats a later P-384", scan_line(kP256) + scan_line(kP384), std::string(kP256Fp)},
      {"first of two ed25519 keys", scan_line(kEd25519B) + scan_line(kEd25519A), std::string(kEd25519BFp)},
      {"bad Base64 skipped", "h ssh-ed25519 AAAA!!!!\n" + scan_line(kRsa), std::string(kRsaFp)},
      {"blob of another type skipped", "h ssh-ed25519 " + std::string(kRsa.substr(8)) + "\n" + scan_line(kP384),
       std::string(kP384Fp)},
      {"comment lines, CRLF, tabs and extra fields",
       "# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2\r\nh\tssh-rsa\t" + std::string(kRsa.substr(8)) + " extra\r\n",
       std::string(kRsaFp)},
      {"unranked types ignored", "h ssh-dss AAAAB3NzaC1kc3M=\nh sk-ssh-ed25519@openssh.com AAAA\n" + scan_line(kRsa),
       std::string(kRsaFp)},
      {"invalid UTF-8 around a good line", "\xff\xfe\n" + scan_line(kP256) + "h \xc3", std::string(kP256Fp)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = choose_host_key(c.output, "127.0.0.1", 2222);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.fingerprint);
  }
}

TEST(ChooseHostKey, RefusesOutputWithoutUsableKey) {
  // In turn: nothing at all, comments only, a type without a blob, a blob too short to hold a key,
  // and a key without a host field. In the last, the type is taken for the host and the blob for
  // the type, so no known type is found.
  const std::string_view outputs[] = {
      "",
      "# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2\n# 127.0.0.1:2222 SSH-2.0-OpenSSH_9.2\n",
      "h ssh-ed25519\n",
      "h ssh-ed25519 AAAA\n",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea\n",  // no host field
  };
  for (const auto output : outputs) {
    SCOPED_TRACE(output);
    const auto got = choose_host_key(output, "::1", 2222);
    ASSERT_FALSE(got.has_value());
    // The host and port passed in appear in the message, joined by a colon and without brackets
    // even for an IPv6 address.
    EXPECT_EQ(got.error().text(), "::1:2222 did not present an SSH host key supported by Ostrel");
  }
}

// A host that looks like an option never reaches ssh-keyscan's command line.
TEST(DiscoverHostKey, RefusesHostThatLooksLikeAnOption) {
  const auto got = discover_host_key("-oProxyCommand=true", 22);
  ASSERT_FALSE(got.has_value());
  // The text is checked because a scan that ran and failed would also give an error; only this
  // message shows that the name itself was refused.
  EXPECT_EQ(got.error().text(), "SSH hostname must not begin with \"-\": -oProxyCommand=true");
}

}  // namespace
}  // namespace ostlink::sshd
