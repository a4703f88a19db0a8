// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/name_twins.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keys/device_record.hpp"
#include "protocol/terminal_text.hpp"

namespace ostlink {
namespace {

// The record is the line's last field; a line without the mark holds none.
constexpr std::string_view kMark = "ostlink:v1,date=";
constexpr size_t kShownOthers = 3;

std::optional<std::string> recorded_name(std::string_view line) {
  if (line.find(kMark) == std::string_view::npos) return std::nullopt;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  const auto start = line.find_last_of(" \t");
  auto record = keys::parse_record_field(line.substr(start == std::string_view::npos ? 0 : start + 1));
  if (!record) return std::nullopt;
  return protocol::device_display_name(record->name);
}

}  // namespace

NameTwins NameTwins::in(std::string_view text, uint64_t now) {
  const LineScan lines = [&](const std::function<void(std::string_view)>& visit) -> Result<void> {
    for (std::string_view rest = text; !rest.empty();) {
      const auto end = rest.find('\n');
      visit(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return {};
  };
  const RowScan rows = [&](const std::function<bool(const KeyRow&)>& visit) -> Result<void> {
    for_each_key_row(text, now, visit);
    return {};
  };
  return in(lines, rows).value_or(NameTwins{});
}

Result<NameTwins> NameTwins::in(const LineScan& lines, const RowScan& rows) {
  // First a quick look at the last field of each line, keeping only a hash
  // of each name (a file of many names costs a few bytes a line); only a
  // name found twice needs the lines read as keys, to leave out lines that
  // hold none. A hash shared by two names only costs that second reading.
  std::vector<size_t> hashes;
  const std::hash<std::string> hash;
  auto scanned = lines([&](std::string_view line) {
    if (auto name = recorded_name(line)) hashes.push_back(hash(*name));
  });
  if (!scanned) return std::unexpected(scanned.error());
  std::ranges::sort(hashes);
  std::vector<size_t> twice;
  for (size_t i = 1; i < hashes.size(); ++i) {
    if (hashes[i] == hashes[i - 1] && (twice.empty() || twice.back() != hashes[i])) twice.push_back(hashes[i]);
  }
  hashes = {};
  NameTwins twins;
  if (twice.empty()) return twins;
  auto read = rows([&](const KeyRow& row) {
    if (row.holds_key() && row.record &&
        std::ranges::binary_search(twice, hash(protocol::device_display_name(row.record->name)))) {
      twins.add(row);
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  twins.drop_singles();
  return twins;
}

NameTwins NameTwins::among(const std::vector<KeyRow>& rows) {
  NameTwins twins;
  for (const auto& row : rows) twins.add(row);
  twins.drop_singles();
  return twins;
}

void NameTwins::add(const KeyRow& row) {
  if (row.holds_key() && row.record) lines_[protocol::device_display_name(row.record->name)].push_back(row.line);
}

void NameTwins::drop_singles() {
  std::erase_if(lines_, [](const auto& entry) { return entry.second.size() < 2; });
}

SameName NameTwins::of(const KeyRow& row) const {
  if (lines_.empty() || !row.holds_key() || !row.record) return {};
  const auto it = lines_.find(protocol::device_display_name(row.record->name));
  if (it == lines_.end()) return {};
  const auto& lines = it->second;
  SameName same{.group = lines.front()};
  for (const size_t line : lines) {
    if (line == row.line) continue;
    if (same.others.size() < kShownOthers) {
      same.others.push_back(line);
    } else {
      ++same.more;
    }
  }
  return same;
}

std::string same_name_note(const SameName& same) {
  const bool one = same.others.size() == 1 && same.more == 0;
  std::string note = fmt::format("same name as line{} {}", one ? "" : "s", fmt::join(same.others, ", "));
  if (same.more > 0) note += fmt::format(" and {} more", same.more);
  return note;
}

}  // namespace ostlink
