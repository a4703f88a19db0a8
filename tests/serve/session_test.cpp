#include "serve/session.hpp"

#include <gtest/gtest.h>

#include "sys/account.hpp"

namespace ostlink::serve {
namespace {

// USER is trusted only when it says something; otherwise the account we run
// as names itself, so --ssh-user is never checked against an empty name.
TEST(LocalUserName, FallsBackToTheUserDatabase) {
  const std::string database = sys::effective_user_name().value_or("unknown");
  const struct {
    const char* why;
    std::optional<std::string> user;
    std::string expected;
  } cases[] = {
      {"set: kept as is, untrimmed", std::string(" alice "), " alice "},
      {"unset", std::nullopt, database},
      {"empty", std::string(""), database},
      {"only whitespace", std::string(" \t"), database},
      {"not UTF-8", std::string("al\xFFice"), database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(local_user_name(c.user), c.expected);
  }
}

}  // namespace
}  // namespace ostlink::serve
