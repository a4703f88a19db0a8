// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/inspect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace ostlink {
namespace {

// Codes printed by tests/protocol/vectors.py: seed 00..1f, digest 80..9f.
constexpr std::string_view kCodeIpv4 =
    "OL4:/90YALZN2CZ2AECOEDQYCX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW6I6IIPTI:+II7J"
    "$IJBUJU-JO3";
constexpr std::string_view kCodeIpv6 =
    "OL4:1H088G000000000000000000*50/:L0LE24E100KB0*M0DY0W016C1PN1:Y1I12$C2BO2UZ2423ND3.O3G 32BGLMG+XGE0HXBH7NHQYH01"
    "IJCI%NICZIV1J5DJOOJ/ZJH2K";
// The IPv4 code with the seed's first byte changed from 00 to 01.
constexpr std::string_view kCodeIpv4OtherSeed =
    "OL4:/90YALZN2CZ2AECOEDRYCX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW6I6IIPTI:+II7J"
    "$IJBUJU-JO3";

// The printed text is exact: sorted members, two-space indent, the digest as
// unpadded Base64, the address in canonical form, and never the seed.
TEST(Inspect, PrintsExactJson) {
  const struct {
    std::string_view why, code, text;
  } cases[] = {
      {"ipv4", kCodeIpv4,
       "{\n"
       "  \"ssh_host\": \"192.168.1.20\",\n"
       "  \"ssh_host_key_sha256\": \"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8\",\n"
       "  \"ssh_port\": 22,\n"
       "  \"ssh_user\": \"alice\",\n"
       "  \"temporary_private_key_seed\": \"<redacted>\",\n"
       "  \"version\": 4\n"
       "}\n"},
      {"ipv6 given in upper case", kCodeIpv6,
       "{\n"
       "  \"ssh_host\": \"fe80::1\",\n"
       "  \"ssh_host_key_sha256\": \"gIGCg4SFhoeIiYqLjI2Oj5CRkpOUlZaXmJmam5ydnp8\",\n"
       "  \"ssh_port\": 2222,\n"
       "  \"ssh_user\": \"root\",\n"
       "  \"temporary_private_key_seed\": \"<redacted>\",\n"
       "  \"version\": 4\n"
       "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = inspect_text(c.code);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.text);
  }
  // Only the seed differs, so nothing printed may differ.
  const auto other = inspect_text(kCodeIpv4OtherSeed);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, *inspect_text(kCodeIpv4));
  EXPECT_NE(kCodeIpv4OtherSeed, kCodeIpv4);
}

// A code the user pasted badly is refused with the text they will read.
TEST(Inspect, RefusesBadCodesWithTheirText) {
  const struct {
    std::string_view why;
    std::string code;
    std::string_view text;
  } cases[] = {
      {"leading space", " " + std::string(kCodeIpv4), "pairing code has the wrong prefix or version"},
      {"trailing line feed", std::string(kCodeIpv4) + "\n", "pairing code is not valid Base45"},
      {"prefix alone", "OL4:", "pairing code is not valid Base45"},
      {"port 0",
       "OL4:4H0$BC100RZEX507H0QS00+0J61%H1CT1V+1572OI2/T2H-2 73AJ3TU39:3YGG8SGR*G16HKHH*SHD+HW6I6IIPTI:+II7J$IJBUJU-"
       "JO3",
       "pairing payload is invalid: missing or invalid required field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = inspect_text(c.code);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
  }
}

// A standard output that cannot take the text is a reported failure, not a
// silent success.
TEST(Inspect, ReportsAFailedWrite) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full on this system";
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(full, STDOUT_FILENO);
  const auto result = run_inspect(kCodeIpv4);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(full);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "cannot write to standard output: No space left on device (os error 28)");
}

}  // namespace
}  // namespace ostlink
