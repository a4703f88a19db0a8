// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a `remove` selector names, and what to say when it names nothing. It
// is a key's fingerprint (whole, or a start of at least 12 characters after
// "SHA256:" that only one key has) or a device name as ostlink recorded it,
// compared in the normal form names are recorded in. A comment never
// selects, so a word in a hand-added key's comment cannot remove that key;
// nor does a name in another case or with other quotes: those are only
// offered back, with the fingerprint that does select them.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/key_list.hpp"

namespace ostlink {

// Every row of the file in order, each given to `visit` until it returns
// false: the file is read again for each question, never kept whole.
using RowScan = std::function<Result<void>(const std::function<bool(const KeyRow&)>&)>;
// The same, where the lines `pick` refuses are not read as rows.
using PickedRowScan = std::function<Result<void>(const LinePick& pick, const std::function<bool(const KeyRow&)>&)>;

struct ChosenKeys {
  std::vector<std::string> fingerprints;  // each key once, in file order
  std::vector<std::string> identities;    // the same keys, as "type base64"
  size_t lines = 0;                       // the last line number seen
  // Set: only the lines of those keys it picks go (remove --expired), not
  // every line of each key.
  std::function<bool(const KeyRow&)> only;
};

// Whether a removal of `chosen` takes this row.
inline bool takes(const ChosenKeys& chosen, const KeyRow& row) {
  return row.holds_key() && std::ranges::find(chosen.identities, row.identity) != chosen.identities.end() &&
         (!chosen.only || chosen.only(row));
}

// The fingerprints of the chosen keys, each once, in file order; empty when
// nothing matches. A selector that is a fingerprint (or its start) and also
// the recorded name of another key is refused as ambiguous, and so is a start
// that several keys share.
Result<ChosenKeys> chosen_keys(const PickedRowScan& rows, const std::string& selector);

// For a selector that matched nothing and begins with "SHA256:": the reason
// it is no fingerprint either (too short a start, not Base64), if it is not.
Result<void> fingerprint_form(const std::string& selector);

// For a selector that matched nothing: the rows a person may have meant
// (its comment, its name in another case or with other quotes, the start of
// its fingerprint, its line number), each with the command that removes it;
// empty when none comes close. `options` is appended to each command (the
// --authorized-keys the person gave).
Result<std::string> near_misses(const RowScan& rows, const std::string& selector, const std::string& options);

}  // namespace ostlink
