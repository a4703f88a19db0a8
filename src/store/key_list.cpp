// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/key_list.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>

#include "credential/temporary_line.hpp"
#include "keys/line_verdict.hpp"

namespace ostlink {
namespace {

// A line of white space alone (a CRLF blank line, a stray form feed) holds
// nothing anyone would look for; sshd ignores it without a word.
bool only_white_space(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; });
}

}  // namespace

bool is_row_line(std::string_view line) {
  const auto visible = keys::sshd_visible(line);
  return !keys::sshd_skips(visible) && !only_white_space(visible);
}

std::optional<KeyRow> read_key_row(size_t number, std::string_view line, uint64_t now,
                                   std::optional<std::string_view> client, const keys::SshdRules& rules) {
  if (!is_row_line(line)) return std::nullopt;
  std::string_view text = line;
  while (text.ends_with('\r')) text.remove_suffix(1);
  KeyRow row{.line = number, .text = text};
  auto verdict = keys::judge_line(line, now, client, rules);
  if (!verdict.holds_key()) {
    row.error = std::move(verdict.no_key);
    return row;
  }
  const auto& read = *verdict.line;
  row.algorithm = std::string(read.key.type_name());
  row.fingerprint = read.key.fingerprint();
  row.identity = read.key.identity();
  auto comment = keys::split_comment(read.comment);
  row.comment = comment.own;
  row.record = std::move(comment.record);
  // Only a line of the very shape serve writes is a pairing credential; any
  // other line with that comment is somebody's key like any other.
  const auto temporary = row.record ? std::nullopt : credential::read_temporary_line(text);
  row.temporary = temporary.has_value();
  if (temporary) {
    // Whether the serve that wrote it still lives is told by whether its
    // run's lock can be taken; nothing is written.
    row.run_ended = credential::credential_state(*temporary, static_cast<int64_t>(now)) ==
                    credential::CredentialState::Ended;
  }
  row.refusal = std::move(verdict.refusal);
  if (row.refusal.starts_with("bad key options")) {
    // sshd stops at the fault; the names are still worth seeing.
    for (const auto& option : keys::split_option_names(read.options)) row.options.push_back(option);
  }
  row.forced_command = verdict.forced_command();
  row.expired = verdict.expired;
  row.expiry = verdict.options.expiry;
  row.from = verdict.from;
  row.may_admit_now = verdict.may_admit_now;
  for (auto& option : verdict.options.items) row.options.push_back(option.name);
  row.option_values = std::move(verdict.options.items);
  return row;
}

void for_each_key_row(std::string_view text, uint64_t now, const std::function<bool(const KeyRow&)>& visit,
                      std::optional<std::string_view> client, const keys::SshdRules& rules) {
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    auto row = read_key_row(number, line, now, client, rules);
    if (row && !visit(*row)) return;
  }
}

std::vector<KeyRow> read_key_rows(std::string_view text, uint64_t now, std::optional<std::string_view> client,
                                  const keys::SshdRules& rules) {
  std::vector<KeyRow> rows;
  for_each_key_row(
      text, now,
      [&](const KeyRow& row) {
        rows.push_back(row);
        return true;
      },
      client, rules);
  return rows;
}

}  // namespace ostlink
