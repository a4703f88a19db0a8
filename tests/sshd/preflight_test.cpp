// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/preflight.hpp"

#include <string>

#include <gtest/gtest.h>

#include "protocol/ip_address.hpp"
#include "sys/interfaces.hpp"

namespace ostlink::sshd {
namespace {

// The check must reach the same sshd the phone will: an address of this host
// is used as it is; anything else (a public address behind NAT, a name) is
// replaced by the loopback on the same port.
TEST(PreflightTarget, UsesTheAdvertisedAddressOnlyWhenItIsThisHosts) {
  const struct {
    std::string advertised;
    std::string target;
    bool substitute;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.53", "127.0.0.53", false},
      {"::1", "::1", false},
      {"192.0.2.7", "127.0.0.1", true},  // documentation range: never ours
      {"2001:db8::7", "127.0.0.1", true},
      {"host.example", "127.0.0.1", true},
      {"localhost", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.advertised);
    const auto target = preflight_target(c.advertised);
    EXPECT_EQ(target.host, c.target);
    EXPECT_EQ(target.substitute, c.substitute);
  }
  auto own = sys::list_interface_addresses();
  ASSERT_TRUE(own.has_value());
  for (const auto& entry : *own) {
    const auto* v4 = std::get_if<sys::Ipv4Address>(&entry.address);
    if (!v4) continue;
    const std::string text = protocol::format_ipv4(*v4);
    SCOPED_TRACE(text);
    EXPECT_EQ(preflight_target(text).host, text);
    EXPECT_FALSE(preflight_target(text).substitute);
  }
}

}  // namespace
}  // namespace ostlink::sshd
