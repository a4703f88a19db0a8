// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/relay_header.hpp"

#include <gtest/gtest.h>

namespace ostlink::protocol {
namespace {

// serve believes only the exact line its own relay writes: anything else
// claiming to be a header is refused, never read loosely.
TEST(RelayHeader, OnlyTheCanonicalLineReads) {
  // The same address and port as in the IPv4 row's line, so that row checks the parsed fields and
  // not just that the line was accepted.
  const RequestSource v4{"192.168.1.23", 50122};
  const struct {
    const char* why;
    const char* line;
    bool reads;
    // Two questions need two fields: a line naming "unknown" reads but has no source, while a
    // refused line does not read, and both carry nullopt here.
    std::optional<RequestSource> source;
  } cases[] = {
      {"IPv4", "ostlink-relay/1 from 192.168.1.23 50122", true, v4},
      {"IPv6", "ostlink-relay/1 from 2001:db8::1 4000", true, RequestSource{"2001:db8::1", 4000}},
      {"unknown", "ostlink-relay/1 from unknown", true, std::nullopt},
      {"another version", "ostlink-relay/2 from 192.168.1.23 50122", false, std::nullopt},
      {"IPv6 not canonical", "ostlink-relay/1 from 2001:DB8::1 4000", false, std::nullopt},
      {"port with a leading zero", "ostlink-relay/1 from 192.168.1.23 050122", false, std::nullopt},
      {"port 0", "ostlink-relay/1 from 192.168.1.23 0", false, std::nullopt},
      {"a host name", "ostlink-relay/1 from evil.example 22", false, std::nullopt},
      {"a field too many", "ostlink-relay/1 from 192.168.1.23 1 2", false, std::nullopt},
      {"two spaces", "ostlink-relay/1 from  192.168.1.23 1", false, std::nullopt},
      {"trailing carriage return", "ostlink-relay/1 from unknown\r", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto header = parse_relay_header(c.line);
    // Compared before the header is opened, because a refused line has no source to look at. The
    // row's reason is in the trace if the two disagree.
    ASSERT_EQ(header.has_value(), c.reads);
    if (header) {
      EXPECT_EQ(header->source, c.source);
    }
  }
}

TEST(RelayHeader, WrittenLinesReadBack) {
  // The first element is an empty optional, which is written as the "unknown" line; the second
  // takes the address and port path.
  for (const auto& source : {std::optional<RequestSource>{}, std::optional<RequestSource>{{"::1", 22}}}) {
    std::string line = relay_header(source);
    ASSERT_TRUE(line.ends_with('\n'));
    // The writer ends its line with a line feed, but the parser takes the line without one. The
    // assertion above also guarantees that there is a character to remove.
    line.pop_back();
    const auto header = parse_relay_header(line);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->source, source);
  }
}

TEST(SshConnection, ServerAndClientHalves) {
  EXPECT_EQ(client_of_ssh_connection("10.0.0.2 5555 10.0.0.1 2222"), (RequestSource{"10.0.0.2", 5555}));
  EXPECT_EQ(server_of_ssh_connection("10.0.0.2 5555 10.0.0.1 2222"), (RequestSource{"10.0.0.1", 2222}));
  // With three fields the server's port is absent, so there is no server half to return, not even
  // a bare address.
  EXPECT_EQ(server_of_ssh_connection("10.0.0.2 5555 10.0.0.1"), std::nullopt);
  EXPECT_EQ(server_of_ssh_connection(""), std::nullopt);
}

}  // namespace
}  // namespace ostlink::protocol
