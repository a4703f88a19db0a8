// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/enrol_limits.hpp"

#include <string>

#include <gtest/gtest.h>

#include "serve/approval.hpp"

namespace ostlink::serve {
namespace {

constexpr int64_t kShown = 1799589577;  // 2027-01-10T13:59:37Z

// The end is fixed when the block is shown: a long span ends on a whole
// minute (so the minute named is exact), a short one on its second; the
// expiry-time is in the form the server reads.
TEST(FixLimits, EndsAsShownInTheServersForm) {
  const keys::DeviceLimits week{keys::ValidFor{7, 'd'}, "192.0.2.0/24", true};
  auto fixed = fix_limits(week, credential::ExpiryForm::Utc, kShown);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->end, 1799589600 + 7 * 86400);
  EXPECT_EQ(fixed->options, "restrict,pty,expiry-time=\"20270117140000Z\",from=\"192.0.2.0/24\"");
  EXPECT_EQ(fixed->words, "for 7 days, until 2027-01-17 14:00 UTC; only from 192.0.2.0/24; terminal only");
  EXPECT_EQ(limited_line(*fixed, "ssh-ed25519 AAAA c"),
            "restrict,pty,expiry-time=\"20270117140000Z\",from=\"192.0.2.0/24\" ssh-ed25519 AAAA c");

  const keys::DeviceLimits seconds{keys::ValidFor{5, 's'}, std::nullopt, false};
  fixed = fix_limits(seconds, credential::ExpiryForm::Utc, kShown);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->end, kShown + 5);
  EXPECT_EQ(fixed->options, "expiry-time=\"20270110135942Z\"");
  EXPECT_EQ(fixed->words, "for 5 seconds, until 2027-01-10 13:59:42 UTC");

  // An older server gets the plain form, never read before the end.
  fixed = fix_limits(seconds, credential::ExpiryForm::Plain, kShown);
  ASSERT_TRUE(fixed.has_value());
  const auto plain = fixed->options.substr(std::string("expiry-time=\"").size(), 14);
  EXPECT_EQ(fixed->options, "expiry-time=\"" + plain + "\"");
  EXPECT_GE(credential::read_sshd_expiry_time(plain).value_or(0), kShown + 5);

  fixed = fix_limits({}, credential::ExpiryForm::Utc, kShown);
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(limited_line(*fixed, "ssh-ed25519 AAAA c"), "ssh-ed25519 AAAA c");
  EXPECT_EQ(fixed->words, "");
}

// A device asking from an address --from keeps out is worth a word before
// the question; sshd's own reading of the list decides.
TEST(FromWarning, WhenTheListKeepsTheDeviceOut) {
  const keys::DeviceLimits limits{std::nullopt, "192.0.2.0/24,!192.0.2.9", false};
  EXPECT_EQ(from_warning(limits, "192.0.2.9").value_or(""),
            "warning: the device asks from 192.0.2.9, which --from keeps out: its key will not log in from there\n");
  EXPECT_TRUE(from_warning(limits, "10.0.0.1").has_value());
  EXPECT_FALSE(from_warning(limits, "192.0.2.7").has_value());
  EXPECT_FALSE(from_warning(limits, std::nullopt).has_value());
  EXPECT_FALSE(from_warning({}, "10.0.0.1").has_value());
}

// The limits stand in the block before the question, on a line of their own.
TEST(ApprovalBlock, SaysTheLimitsBeforeTheQuestion) {
  const auto block = approval_block("Tablet", std::nullopt, "alice", "123-456", false, std::nullopt,
                                    "for 7 days, until 2027-01-17 14:00 UTC; terminal only");
  EXPECT_EQ(block.out,
            "\n\"Tablet\" (from an unknown address) wants SSH access as alice\n"
            "Limits: for 7 days, until 2027-01-17 14:00 UTC; terminal only\n"
            "Check that the phone shows the code 123-456.\n");
  EXPECT_EQ(approval_block("Tablet", std::nullopt, "alice", "123-456", false, std::nullopt).out,
            "\n\"Tablet\" (from an unknown address) wants SSH access as alice\n"
            "Check that the phone shows the code 123-456.\n");
}

}  // namespace
}  // namespace ostlink::serve
