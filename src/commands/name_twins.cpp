#include "commands/name_twins.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "keys/device_record.hpp"
#include "protocol/terminal_text.hpp"

namespace ostlink {
namespace {

// The record is the line's last field; a line without the mark holds none.
constexpr std::string_view kMark = "ostlink:v1,date=";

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
  // First a quick look at the last field of each line; only a name found
  // twice needs the lines read as keys, to leave out lines that hold none.
  std::map<std::string, size_t> seen;
  bool twice = false;
  for (std::string_view rest = text; !rest.empty() && !twice;) {
    const auto end = rest.find('\n');
    const auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (auto name = recorded_name(line)) twice = ++seen[*name] > 1;
  }
  NameTwins twins;
  if (!twice) return twins;
  for_each_key_row(text, now, [&](const KeyRow& row) {
    twins.add(row);
    return true;
  });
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

std::vector<size_t> NameTwins::of(const KeyRow& row) const {
  if (lines_.empty() || !row.holds_key() || !row.record) return {};
  const auto it = lines_.find(protocol::device_display_name(row.record->name));
  if (it == lines_.end()) return {};
  std::vector<size_t> others;
  std::ranges::copy_if(it->second, std::back_inserter(others), [&](size_t line) { return line != row.line; });
  return others;
}

std::string same_name_note(const std::vector<size_t>& lines) {
  return fmt::format("same name as line{} {}", lines.size() == 1 ? "" : "s", fmt::join(lines, ", "));
}

}  // namespace ostlink
