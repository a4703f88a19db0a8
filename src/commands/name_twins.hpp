// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Key lines recorded under one name, as a person reading `list` would take
// them: equal in the normal form names are recorded in, also when one was
// recorded before that form with a trailing or no-break space or a
// zero-width character. `list` flags each ("same name as line N"), so a
// phone named like another device cannot hide among them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/key_list.hpp"

namespace ostlink {

// Where a row's name is also recorded. A file may hold thousands of lines
// of one name, so a row carries only a few of the others.
struct SameName {
  size_t group = 0;            // the first key line of the name; 0 when the name is on one line only
  std::vector<size_t> others;  // the first few other lines, in file order
  size_t more = 0;             // how many other lines are not in `others`

  bool empty() const { return group == 0; }
};

class NameTwins {
 public:
  NameTwins() = default;
  // Reads `text` once more only when it holds two records of one name; a
  // file without them costs a scan for the record's mark.
  static NameTwins in(std::string_view text, uint64_t now);
  // The same for a file read a line at a time, never held whole: `lines`
  // gives each line (without its line feed) to its visitor, `rows` each row,
  // and `rows` is called only when two lines seem to record one name.
  using LineScan = std::function<Result<void>(const std::function<void(std::string_view)>&)>;
  using RowScan = std::function<Result<void>(const std::function<bool(const KeyRow&)>&)>;
  static Result<NameTwins> in(const LineScan& lines, const RowScan& rows);
  static NameTwins among(const std::vector<KeyRow>& rows);

  SameName of(const KeyRow& row) const;

 private:
  void add(const KeyRow& row);
  void drop_singles();

  std::map<std::string, std::vector<size_t>> lines_;  // normal name -> lines
};

// "same name as line 4", "same name as lines 4, 9" or "same name as lines
// 4, 9, 12 and 20 more".
std::string same_name_note(const SameName& same);

}  // namespace ostlink
