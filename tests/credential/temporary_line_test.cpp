// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/temporary_line.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "credential/credential.hpp"

namespace ostlink::credential {
namespace {

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
constexpr int64_t kExpiry = 1800000000;  // 20270115080000 in UTC

std::string line_for(std::string_view program, std::string_view socket, std::string_view expiry) {
  const auto command = exchange_command(std::string(program), std::string(socket)).value();
  return restricted_entry(std::string(kKey) + " " + std::string(kTemporaryKeyComment), command, expiry);
}

// What serve writes reads back to the same socket and time, whatever the
// quoting did to the paths; lines that are not ours are never taken for ours.
TEST(ReadTemporaryLine, ReadsBackWhatServeWrites) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const std::string ours = line_for("/usr/bin/ostlink", "/tmp/ostlink-Ab12Cd/exchange.sock", "20270115080000");
  const std::string legacy = "restrict,command=\"'/usr/bin/ostlink' exchange --socket '/t/ostlink-x/exchange.sock'\" " +
                             std::string(kKey) + " ostlink temporary credential ostlink-temporary";
  const struct {
    std::string why;
    std::string line;
    bool found;
    std::optional<int64_t> expiry;
    std::optional<std::string> socket;
  } cases[] = {
      {"as written", ours, true, kExpiry, "/tmp/ostlink-Ab12Cd/exchange.sock"},
      {"with a CRLF ending and surrounding blanks", "  " + ours + " \r", true, kExpiry,
       "/tmp/ostlink-Ab12Cd/exchange.sock"},
      {"quotes and spaces in both paths",
       line_for("/o'k \"x\"/ostlink", "/t/a'b \"c\\/ostlink-Q/exchange.sock", "20270115080000"), true, kExpiry,
       "/t/a'b \"c\\/ostlink-Q/exchange.sock"},
      {"the UTC form, for OpenSSH 9.1 and later",
       line_for("/usr/bin/ostlink", "/tmp/ostlink-Ab12Cd/exchange.sock", "20270115080000Z"), true, kExpiry,
       "/tmp/ostlink-Ab12Cd/exchange.sock"},
      {"written before expiry times", legacy, true, std::nullopt, "/t/ostlink-x/exchange.sock"},
      {"a changed expiry time", line_for("/p", "/s", "2027011508"), true, std::nullopt, "/s"},
      // Our comment on a line of another shape is someone's own key.
      {"a changed command", "restrict,expiry-time=\"20270115080000\",command=\"echo hi\" " + std::string(kKey) +
                                " ostlink temporary credential ostlink-temporary",
       false, std::nullopt, std::nullopt},
      {"a bare key with our comment", std::string(kKey) + " ostlink temporary credential ostlink-temporary", false,
       std::nullopt, std::nullopt},
      {"an option more", "restrict,pty,expiry-time=\"20270115080000\",command=\"'/p' exchange --socket '/s'\" " +
                             std::string(kKey) + " ostlink temporary credential ostlink-temporary",
       false, std::nullopt, std::nullopt},
      {"the command before the expiry time",
       "restrict,command=\"'/p' exchange --socket '/s'\",expiry-time=\"20270115080000\" " + std::string(kKey) +
           " ostlink temporary credential ostlink-temporary",
       true, kExpiry, "/s"},
      {"an option twice", "restrict,command=\"'/p' exchange --socket '/s'\",command=\"'/p' exchange --socket '/s'\" " +
                              std::string(kKey) + " ostlink temporary credential ostlink-temporary",
       false, std::nullopt, std::nullopt},
      {"no restrict", "expiry-time=\"20270115080000\",command=\"'/p' exchange --socket '/s'\" " +
                          std::string(kKey) + " ostlink temporary credential ostlink-temporary",
       false, std::nullopt, std::nullopt},
      {"another key type",
       "restrict,command=\"'/p' exchange --socket '/s'\" ecdsa-sha2-nistp256 AAAA ostlink temporary credential "
       "ostlink-temporary",
       false, std::nullopt, std::nullopt},
      {"the marker alone", std::string(kKey) + " ostlink-temporary", false, std::nullopt, std::nullopt},
      {"another comment", std::string(kKey) + " phone", false, std::nullopt, std::nullopt},
      {"our comment not at the end", ours + " more", false, std::nullopt, std::nullopt},
      {"a comment line", "# " + ours, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = read_temporary_line(c.line);
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->expiry, c.expiry);
    EXPECT_EQ(got->socket, c.socket ? std::optional<std::filesystem::path>(*c.socket) : std::nullopt);
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ostlink::credential
