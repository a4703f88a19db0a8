#pragma once
// Key lines recorded under one name, as a person reading `list` would take
// them: equal in the normal form names are recorded in, also when one was
// recorded before that form with a trailing or no-break space or a
// zero-width character. `list` flags each ("same name as line N"), so a
// phone named like another device cannot hide among them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/key_list.hpp"

namespace ostlink {

class NameTwins {
 public:
  NameTwins() = default;
  // Reads `text` once more only when it holds two records of one name; a
  // file without them costs a scan for the record's mark.
  static NameTwins in(std::string_view text, uint64_t now);
  static NameTwins among(const std::vector<KeyRow>& rows);

  // The other key lines recorded under the name of `row`, in file order.
  std::vector<size_t> of(const KeyRow& row) const;

 private:
  void add(const KeyRow& row);
  void drop_singles();

  std::map<std::string, std::vector<size_t>> lines_;  // normal name -> lines
};

// "same name as line 4" or "same name as lines 4, 9".
std::string same_name_note(const std::vector<size_t>& lines);

}  // namespace ostlink
