#pragma once
// How `list` shows the rows of authorized_keys to people (JSON for scripts
// is commands/key_json.hpp).
#include <cstddef>
#include <string>
#include <vector>

#include "store/key_list.hpp"

namespace ostlink {

// An 80-column table; long fields are cut with "…". Built a row at a time,
// so a file of any length is never held a second time as rows.
class KeyTable {
 public:
  // Line numbers are right-aligned to the width of `last_line`.
  explicit KeyTable(size_t last_line);
  void header(std::string& out) const;
  // `same_name_as`: the other key lines recorded under the row's name, shown
  // on a line of their own.
  void row(const KeyRow& row, std::string& out, const std::vector<size_t>& same_name_as = {}) const;

 private:
  size_t indent_;  // the line number and two spaces
  size_t who_width_;
  size_t options_width_;
};

// The table whole, for a few rows.
std::string key_table(const std::vector<KeyRow>& rows);

}  // namespace ostlink
