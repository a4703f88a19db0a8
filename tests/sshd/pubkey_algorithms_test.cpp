// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/pubkey_algorithms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostlink::sshd {
namespace {

using Names = std::vector<std::string>;

// The forms of PubkeyAcceptedAlgorithms, as sshd assembles them: a wrong
// list lets the guard count a key sshd refuses, or the reverse.
TEST(AssemblePubkeyAlgorithms, AppliesTheFormsToTheRelease) {
  const keys::SshdRelease r92{9, 2}, r80{8, 0}, r102{10, 2};
  // The order is part of the expectation: for a pattern the names come out as the release lists
  // them, each certificate form right after its plain one.
  const Names rsa_sha2_92 = {"rsa-sha2-256", "rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-512",
                             "rsa-sha2-512-cert-v01@openssh.com"};
  // The expected lists are built from the release's own default, so they follow it if it changes.
  // This one relies on ssh-rsa not being in the 9.2 default; otherwise the name would stand in it
  // twice.
  Names rsa_first = {"ssh-rsa"};
  for (const auto& n : default_pubkey_algorithms(r92)) rsa_first.push_back(n);
  Names with_dss = default_pubkey_algorithms(r92);
  // Only ssh-dss is added, although the case also asks for ssh-ed25519: that name is in the
  // default already and must not appear a second time.
  with_dss.push_back("ssh-dss");
  Names no_ecdsa;
  for (const auto& n : default_pubkey_algorithms(r92)) {
    // The prefix also drops the ecdsa certificate names but keeps those starting with "sk-ecdsa-",
    // just as the pattern ecdsa-sha2-* does, since a pattern has to match from the start of the
    // name.
    if (!n.starts_with("ecdsa-")) no_ecdsa.push_back(n);
  }
  const struct {
    std::string_view why, configured;
    keys::SshdRelease release;
    Names expected;
  } cases[] = {
      {"unset: the release's default", "", r92, default_pubkey_algorithms(r92)},
      {"one name", "ssh-ed25519", r92, {"ssh-ed25519"}},
      {"a pattern adds in the release's own order", "rsa-sha2-*", r92, rsa_sha2_92},
      {"+ appends what is not there yet", "+ssh-dss,ssh-ed25519", r92, with_dss},
      {"- removes by pattern from the default", "-ecdsa-sha2-*", r92, no_ecdsa},
      {"- leaving nothing leaves the default (sshd assembles again per connection)", "-*", r92,
       default_pubkey_algorithms(r92)},
      {"^ puts first", "^ssh-rsa", r92, rsa_first},
      {"8.0 still has ssh-rsa by default", "-ecdsa*,*cert*,ssh-ed25519,rsa-sha2-512", r80, {"rsa-sha2-256", "ssh-rsa"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = assemble_pubkey_algorithms(c.configured, c.release);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.expected);
  }
  // The setting was renamed between these releases, so the keyword to show depends on the release
  // as well.
  EXPECT_EQ(pubkey_algorithms_keyword(r80), "PubkeyAcceptedKeyTypes");
  EXPECT_EQ(pubkey_algorithms_keyword(r102), "PubkeyAcceptedAlgorithms");
}

// sshd will not start with these; the view must say so, not guess a list.
TEST(AssemblePubkeyAlgorithms, RefusesWhatSshdRefuses) {
  const struct {
    std::string_view why, configured;
    // The release decides some of these: "^ssh-rsa" is accepted for 9.2 in the test above and
    // refused for 8.0, and "+ssh-dss" is accepted for 9.2 and refused for 10.2.
    keys::SshdRelease release;
  } cases[] = {
      {"an unknown name", "ssh-ed448", {9, 2}},
      {"a bare +", "+", {9, 2}},
      {"DSA is gone in 10.x", "+ssh-dss", {10, 2}},
      {"^ is no form before 8.2", "^ssh-rsa", {8, 0}},
      {"a negated name", "ssh-ed25519,!ssh-rsa", {9, 2}},
      {"a pattern that matches nothing", "nothing-*", {9, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(assemble_pubkey_algorithms(c.configured, c.release).has_value());
  }
}

// What each release is built with: DSA until 9.7, security keys from 8.2.
TEST(SupportedKeyAlgorithms, FollowsTheRelease) {
  const auto has = [](keys::SshdRelease r, std::string_view name) {
    // Kept in a local so that begin and end belong to the same list.
    const auto all = supported_key_algorithms(r);
    return std::find(all.begin(), all.end(), name) != all.end();
  };
  EXPECT_TRUE(has({9, 2}, "ssh-dss"));
  EXPECT_FALSE(has({9, 8}, "ssh-dss"));
  // Major and minor must be compared together: by the minor number alone, 10.0 would count as
  // older than 9.8 and get ssh-dss back.
  EXPECT_FALSE(has({10, 0}, "ssh-dss"));
  EXPECT_FALSE(has({8, 0}, "sk-ssh-ed25519@openssh.com"));
  EXPECT_TRUE(has({8, 2}, "sk-ssh-ed25519@openssh.com"));
}

}  // namespace
}  // namespace ostlink::sshd
