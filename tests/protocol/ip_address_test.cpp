// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/ip_address.hpp"

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

// Only four plain decimal numbers are an IPv4 address; the forms inet_aton
// also takes would change the host the device connects to.
TEST(IpAddress, ParsesOnlyPlainDottedDecimal) {
  using V4 = std::array<uint8_t, 4>;
  const struct {
    std::string_view why, text;
    std::optional<V4> address;
  } cases[] = {
      {"private address", "192.168.1.20", V4{192, 168, 1, 20}},
      {"all zero", "0.0.0.0", V4{0, 0, 0, 0}},
      {"all 255", "255.255.255.255", V4{255, 255, 255, 255}},
      {"leading zero", "01.2.3.4", std::nullopt},
      {"zero padded octet", "1.2.3.004", std::nullopt},
      {"octet above 255", "1.2.3.256", std::nullopt},
      {"three parts", "1.2.3", std::nullopt},
      {"five parts", "1.2.3.4.5", std::nullopt},
      {"single number", "16909060", std::nullopt},
      {"hex octet", "0x7f.0.0.1", std::nullopt},
      {"empty part", "1..2.3", std::nullopt},
      {"trailing dot", "1.2.3.4.", std::nullopt},
      {"sign", "+1.2.3.4", std::nullopt},
      {"space", " 1.2.3.4", std::nullopt},
      {"four digits", "1000.2.3.4", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(parse_ipv4_dotted(c.text), c.address);
  }
}

// The printed form is RFC 5952's; glibc's inet_ntop differs for addresses
// with an IPv4-compatible tail, which must not be printed dotted.
TEST(IpAddress, FormatsIpv6Canonically) {
  const struct {
    std::string_view why, input, text;
  } cases[] = {
      {"upper case and full zeros", "FE80:0:0:0:0:0:0:1", "fe80::1"},
      {"loopback", "::1", "::1"},
      {"unspecified", "::", "::"},
      {"leading zeros dropped", "2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"mapped keeps dotted tail", "::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"mapped written in hex", "::ffff:102:304", "::ffff:1.2.3.4"},
      {"compatible is not dotted", "::1.2.3.4", "::102:304"},
      {"longest run wins", "1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"first run on a tie", "1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"tie of three", "1:0:0:0:2:0:0:0", "1::2:0:0:0"},
      {"single zero group kept", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"run at the end", "1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"run at the start", "0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"no zeros", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"ffff not after zeros", "1::ffff:1.2.3.4", "1::ffff:102:304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto parsed = parse_ipv6(c.input);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(format_ipv6(*parsed), c.text);
  }
}

// Bracketed, zoned or otherwise non-standard text is a host name, not an
// address.
TEST(IpAddress, RefusesNonStandardIpv6Text) {
  const std::string_view cases[] = {
      "[::1]", "fe80::1%eth0", "1.2.3.4", "", ":::", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9",
      "::ffff:01.2.3.4", "g::1", std::string_view("::1\0junk", 8), " ::1",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ipv6(text), std::nullopt);
  }
}

TEST(IpAddress, FormatsIpv4) { EXPECT_EQ(format_ipv4({10, 0, 255, 1}), "10.0.255.1"); }

}  // namespace
}  // namespace ostlink::protocol
