#pragma once
// How `list` shows the rows of authorized_keys: a table for people, JSON for
// scripts.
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
  void row(const KeyRow& row, std::string& out) const;

 private:
  size_t indent_;  // the line number and two spaces
  size_t who_width_;
  size_t options_width_;
};

// A JSON array of the rows, for scripts, also built a row at a time.
class KeyJson {
 public:
  void row(const KeyRow& row, std::string& out);
  void finish(std::string& out) const;

 private:
  bool empty_ = true;
};

// The two of them whole, for a few rows.
std::string key_table(const std::vector<KeyRow>& rows);
std::string key_json(const std::vector<KeyRow>& rows);

}  // namespace ostlink
