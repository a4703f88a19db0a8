// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/request.hpp"

#include <gtest/gtest.h>

namespace ostlink {
namespace {

protocol::PairingEnvelope envelope_for(std::string host) {
  protocol::PairingEnvelope e;
  e.ssh_host = std::move(host);
  e.ssh_port = 2222;
  e.ssh_user = "alice";
  return e;
}

constexpr std::string_view kApproval = R"({"approved":true,"fingerprint":"SHA256:abc","already_present":true})";
constexpr std::string_view kApprovedLines = "Enrollment approved: SHA256:abc\nSSH profile: alice@host:2222\n";

// The collected output is judged in a fixed order, and each outcome has its
// exact text: a wrong order would blame the answer for a failed command.
TEST(JudgeCommandOutput, OrderAndTexts) {
  const std::string approval(kApproval);
  const struct {
    std::string_view why;
    CommandOutput output;
    bool recorded;
    std::string_view expected;  // the printed lines, or the error text
    bool ok;
  } cases[] = {
      {"approval without exit status", {approval + "\n", "", std::nullopt}, true, kApprovedLines, true},
      {"approval ending in CR LF", {approval + "\r\n", "", 0u}, true, kApprovedLines, true},
      {"approval ending in CR alone", {approval + "\r", "", 0u}, true, kApprovedLines, true},
      {"approval ending in two LF", {approval + "\n\n", "", 0u}, true, kApprovedLines, true},
      {"approval without fingerprint", {"{\"approved\":true}\n", "", 0u}, true,
       "Enrollment approved: unknown fingerprint\nSSH profile: alice@host:2222\n", true},
      {"failure wins over a good answer", {approval + "\n", " \terror: host approval timed out\n", 1u}, true,
       "restricted pairing command failed: error: host approval timed out", false},
      {"failure with empty standard error", {"", "", 2u}, true, "restricted pairing command failed: ", false},
      {"failure with invalid UTF-8", {"", "bad \xff byte", 1u}, true,
       "restricted pairing command failed: bad \xef\xbf\xbd byte", false},
      {"refusal", {R"({"approved":false,"code":"rejected","message":"no"})", "", 0u}, true,
       "enrollment refused (rejected): no", false},
      {"refusal without code and message", {R"({"approved":false})", "", 0u}, true,
       "enrollment refused (unknown): no detail", false},
      {"no host key recorded", {approval, "", 0u}, false, "SSH server did not present a host key", false},
      {"exit status before the missing host key", {"", "", 1u}, false, "restricted pairing command failed: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = judge_command_output(c.output, c.recorded, envelope_for("host"));
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    EXPECT_EQ(got ? *got : got.error().text(), c.expected);
    if (!c.ok) {
      EXPECT_NE(got.error().get<AppError::Message>(), nullptr);
    }
  }
}

// An answer that does not read is the JSON reader's error, and it is reported
// before the missing host key.
TEST(JudgeCommandOutput, UnreadableAnswerIsAJsonError) {
  for (std::string_view out : {"", "hello\n", "{\"fingerprint\":\"x\"}\n"}) {
    SCOPED_TRACE(out);
    const auto got = judge_command_output({std::string(out), "", 0u}, false, envelope_for("host"));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().get<protocol::JsonError>(), nullptr) << got.error().debug();
  }
}

// An IPv6 host stands in the profile line as it is, without brackets.
TEST(JudgeCommandOutput, Ipv6ProfileLine) {
  const auto got = judge_command_output({"{\"approved\":true}\n", "", 0u}, true, envelope_for("::1"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "Enrollment approved: unknown fingerprint\nSSH profile: alice@::1:2222\n");
}

}  // namespace
}  // namespace ostlink
