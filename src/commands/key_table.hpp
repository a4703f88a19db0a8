// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// How `list` shows the rows of authorized_keys to people (JSON for scripts
// is commands/key_json.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/name_twins.hpp"
#include "store/key_list.hpp"

namespace ostlink {

// An 80-column table; long fields are cut with "…". Built a row at a time,
// so a file of any length is never held a second time as rows.
class KeyTable {
 public:
  // Line numbers are right-aligned to the width of `last_line`; `now`
  // (Unix seconds) says how far off an expiry time is.
  KeyTable(size_t last_line, uint64_t now);
  void header(std::string& out) const;
  // `same_name`: where else the row's name is recorded, shown on a line of
  // its own.
  void row(const KeyRow& row, std::string& out, const SameName& same_name = {}) const;
  // Where a row's second line starts, for notes under it.
  size_t indent() const { return indent_; }

 private:
  uint64_t now_;
  size_t indent_;  // the line number and two spaces
  size_t who_width_;
  size_t options_width_;
};

// The table whole, for a few rows.
std::string key_table(const std::vector<KeyRow>& rows, uint64_t now);

}  // namespace ostlink
