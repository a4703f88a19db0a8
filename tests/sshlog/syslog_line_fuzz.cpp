// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A text log's line (both time stamp forms) on any bytes: nothing may crash,
// a classic stamp is a valid date and clock, and the parts lie inside the line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshlog/syslog_line.hpp"

namespace {

void check(std::string_view line) {
  const auto parsed = ostlink::sshlog::parse_syslog_line(line);
  if (!parsed) return;
  if (!parsed->unix_time) {
    const auto& c = parsed->classic;
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 60) {
      std::abort();
    }
    const int year = ostlink::sshlog::classic_year(c, 2027, 1, 4);
    if (year != 2027 && year != 2026) std::abort();
  }
  if (parsed->host.empty() || parsed->tag.empty()) std::abort();
  const auto end = line.data() + line.size();
  if (parsed->message.data() < line.data() || parsed->message.data() + parsed->message.size() != end) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  check("Jan  4 10:15:52 " + input);
  check("2027-01-04T10:15:52.123456+01:00 " + input);
  return 0;
}
