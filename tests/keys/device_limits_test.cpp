// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/device_limits.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostlink::keys {
namespace {

// Which from= lists may go on a line: one that lets some address in, in
// sshd's own syntax, and whose names the server can match. The reason is
// what the person is told; "" means accepted.
TEST(FromPatterns, AcceptsWhatCanLetSomeoneIn) {
  const std::string long_name(1023, 'a');
  const struct {
    std::string_view patterns;
    bool use_dns;
    std::string_view refusal;  // a part of the reason; empty: accepted
  } cases[] = {
      // Addresses, networks, wildcards over the address, negation.
      {"192.0.2.7", false, ""},
      {"192.0.2.0/24", false, ""},
      {"192.0.2.0/24,!192.0.2.9", false, ""},
      {"10.0.0.0/8,!10.0.0.0/24", false, ""},
      {"2001:db8::/32", false, ""},
      {"::1", false, ""},
      {"127.0.0.*", false, ""},
      {"127.0.0.?", false, ""},
      {"!127.0.0.1,*", false, ""},
      {"fe80::*%eth0", false, ""},
      {"0.0.0.0/0", false, ""},
      // A host name needs sshd to look the client up.
      {"phone.example.com", true, ""},
      {"*.example.com,!bad.example.com", true, ""},
      {"phone.example.com", false, "UseDNS no"},
      {"*.example.com", false, "UseDNS no"},
      {"192.0.2.0/24,!evil.example.com", false, "!evil.example.com is a host name"},
      {"localhost", false, "UseDNS no"},
      // Lists sshd refuses as errors, for every client.
      {"", false, "the list is empty"},
      {"192.0.2.0/24,", false, "an empty entry"},
      {",192.0.2.0/24", false, "an empty entry"},
      {"192.0.2.1,,192.0.2.2", false, "an empty entry"},
      {"!", false, "an empty entry"},
      {"127.0.0.1/8", false, "127.0.0.1/8 is not a network sshd can use"},
      {"!10.0.0.1/8,*", false, "!10.0.0.1/8 is not a network sshd can use"},
      {"10.0.0.0/33", false, "not a network sshd can use"},
      {"::1/129", false, "::1/129 is not a"},  // a pattern before 10.0, an error from it
      // Nothing it could match.
      {"!192.0.2.0/24", false, "every entry is an exclusion"},
      {"!*.example.com", true, "every entry is an exclusion"},
      {"*,!*", false, "!* shuts out every address"},
      {"192.0.2.0/24,!**", false, "!** shuts out every address"},
      {"192.0.2.0/25,!192.0.2.0/24", false, "an exclusion ('!') covers every entry"},
      {"192.0.2.7,!192.0.2.0/24,2001:db8::1,!2001:db8::/64", false, "covers every entry"},
      {"10.0.0.300", false, "10.0.0.300 is not an address sshd can read"},
      {"1:2:3", false, "is not an address sshd can read"},
      {long_name, true, "longer than 1022 bytes"},
      {"192.0.2.0/24 10.0.0.0/8", false, "holds a space"},
      {"192.0.2.\"1", false, "a quote"},
      {"192.0.2.1\\", false, "a backslash"},
      {"caf\xc3\xa9.example", true, "outside printable ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.patterns.substr(0, 60)) + (c.use_dns ? " (UseDNS yes)" : ""));
    const auto checked = check_from_patterns(c.patterns, c.use_dns);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_NE(checked.error().find(c.refusal), std::string::npos) << checked.error();
    }
  }
  EXPECT_FALSE(check_from_patterns(std::string(1025, '1'), true).has_value());
}

// What the duration means and how it is said back.
TEST(ValidFor, ReadsUnitsAndSaysThem) {
  const struct {
    std::string_view text;
    uint64_t seconds;
    std::string_view words;
  } cases[] = {
      {"1s", 1, "1 second"},        {"90s", 90, "90 seconds"},      {"30m", 1800, "30 minutes"},
      {"1h", 3600, "1 hour"},       {"12h", 43200, "12 hours"},     {"7d", 604800, "7 days"},
      {"2w", 1209600, "2 weeks"},   {"365d", 31536000, "365 days"}, {"007d", 604800, "7 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto valid = parse_valid_for(c.text);
    ASSERT_TRUE(valid.has_value()) << valid.error();
    EXPECT_EQ(valid->seconds(), c.seconds);
    EXPECT_EQ(valid->words(), c.words);
  }
  for (std::string_view bad : {"", "d", "7", "7dd", "1.5h", "+7d", "31536001s", "366d", "53w", "8761h"}) {
    EXPECT_FALSE(parse_valid_for(bad).has_value()) << bad;
  }
}

// The options written, restrict before the pty it lets back in, and the
// words the host user approves.
TEST(DeviceLimits, OptionsAndWords) {
  const DeviceLimits all{ValidFor{7, 'd'}, "192.0.2.0/24", true};
  EXPECT_EQ(limit_options(all, "20270110140000Z"),
            "restrict,pty,expiry-time=\"20270110140000Z\",from=\"192.0.2.0/24\"");
  EXPECT_EQ(limits_words(all, 1799589600), "for 7 days, until 2027-01-10 14:00 UTC; only from 192.0.2.0/24; terminal only");
  EXPECT_EQ(limit_options(DeviceLimits{}, std::nullopt), "");
  EXPECT_EQ(limits_words(DeviceLimits{}, std::nullopt), "");
  const DeviceLimits span{ValidFor{5, 's'}, std::nullopt, false};
  EXPECT_EQ(limit_options(span, "20270110140005"), "expiry-time=\"20270110140005\"");
  EXPECT_EQ(limits_words(span, 1799589605), "for 5 seconds, until 2027-01-10 14:00:05 UTC");
  EXPECT_EQ(limit_options(DeviceLimits{std::nullopt, std::nullopt, true}, std::nullopt), "restrict,pty");
}

}  // namespace
}  // namespace ostlink::keys
