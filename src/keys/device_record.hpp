// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What an enrolled line says about its device. sshd accepts no option it does
// not know, so the record lives in the comment: one last field after the
// device key's own comment, "ostlink:v1,date=2026-12-16T10:15:52Z,name=...",
// with the name's spaces, commas, equals and percent signs written as %XX.
// Only the last field counts, and only in exactly that form, so nothing a
// device puts into its own comment can stand in for the record or change it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostlink::keys {

struct DeviceRecord {
  std::string name;      // as the host user saw it at approval
  std::string enrolled;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since the Unix epoch.
std::string utc_timestamp(uint64_t unix_seconds);

std::string record_field(const DeviceRecord& record);
std::optional<DeviceRecord> parse_record_field(std::string_view field);

// `key_line` is the device key's canonical text with its own comment.
std::string enrolled_line(std::string_view key_line, const DeviceRecord& record);

// A line's comment taken apart: the device's own comment and our record.
struct RecordedComment {
  std::string_view own;
  std::optional<DeviceRecord> record;
};
RecordedComment split_comment(std::string_view comment);

}  // namespace ostlink::keys
