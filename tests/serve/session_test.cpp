// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/session.hpp"

#include <gtest/gtest.h>

namespace ostlink::serve {
namespace {

// The account in the pairing code must be the one whose authorized_keys is
// written: USER after `su` without "-" names someone else and only warns.
TEST(LocalAccount, IsTheEffectiveUserNotUser) {
  const std::string warn_nobody = "warning: USER is nobody but ostlink runs as root; pairing root\n";
  const struct {
    const char* why;
    std::optional<std::string> user;
    std::optional<std::string> database;
    std::string name;
    std::optional<std::string> warning;
  } cases[] = {
      {"USER agrees", std::string("root"), std::string("root"), "root", std::nullopt},
      {"USER unset", std::nullopt, std::string("root"), "root", std::nullopt},
      {"USER names another account", std::string("nobody"), std::string("root"), "root", warn_nobody},
      {"USER with spaces is another name", std::string(" root "), std::string("root"), "root",
       "warning: USER is  root  but ostlink runs as root; pairing root\n"},
      {"USER with an escape is shown inert", std::string("a\x1b[2J"), std::string("root"), "root",
       "warning: USER is a\\x1b[2J but ostlink runs as root; pairing root\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = local_account(c.user, c.database, 0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->warning, c.warning);
  }
}

// Without a user database entry sshd could log no one in: nothing to pair.
TEST(LocalAccount, RefusesAnEffectiveUserWithoutEntry) {
  auto got = local_account(std::string("alice"), std::nullopt, 4242);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "the effective user (uid 4242) has no entry in the user database");
}

}  // namespace
}  // namespace ostlink::serve
