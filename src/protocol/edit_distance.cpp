// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/edit_distance.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/utf8.hpp"

namespace ostlink::protocol {
namespace {

// Counts the edits between two texts by dynamic programming over their decoded code points.
// Decoding stops one code point past kMaxEditedLength, just enough for both distance functions to
// see that a text is too long. edit_distance fills the whole table, while edit_distance_within
// keeps three rows and a band around the diagonal, with cells capped at limit + 1.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  while (!text.empty() && out.size() <= kMaxEditedLength) out += next_code_point(text).value_or(U'\uFFFD');
  return out;
}

}  // namespace

std::size_t edit_distance(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = code_points(a_text), b = code_points(b_text);
  if (a.size() > kMaxEditedLength || b.size() > kMaxEditedLength) return kMaxEditedLength;
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of neighbours costs one edit on top of the cell two back on both sides: "ab"
      // against "ba" is 1, where two substitutions would make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::size_t edit_distance_within(std::string_view a_text, std::string_view b_text, std::size_t limit) {
  const std::u32string a = code_points(a_text), b = code_points(b_text);
  const std::size_t over = limit + 1;
  if (a.size() > kMaxEditedLength || b.size() > kMaxEditedLength) return over;
  // An insertion or deletion changes the length by one, so the distance is at least the difference
  // in length.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return over;
  // Rows of the full table with the cells outside the band read as `over`.
  std::vector<std::size_t> before2(b.size() + 1, over), before(b.size() + 1, over), row(b.size() + 1, over);
  for (std::size_t j = 0; j <= std::min(b.size(), limit); ++j) before[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // The row is reused and still holds older values, which must not be read as neighbours of the
    // band.
    std::fill(row.begin(), row.end(), over);
    const std::size_t from = i > limit ? i - limit : 0;
    const std::size_t to = std::min(b.size(), i + limit);
    if (from == 0) row[0] = i;
    std::size_t best = row[0];
    for (std::size_t j = std::max<std::size_t>(from, 1); j <= to; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t d = std::min({before[j] + 1, row[j - 1] + 1, before[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d = std::min(d, before2[j - 2] + 1);
      row[j] = std::min(d, over);
      best = std::min(best, row[j]);
    }
    // Later rows cannot get back under the limit. Even a swap that skips this row costs no less
    // than a substitution ending in it.
    if (best > limit) return over;
    // Afterwards `before` is the row just finished, `before2` the one above it, and `row` is
    // scratch space.
    std::swap(before2, before);
    std::swap(before, row);
  }
  return std::min(before[b.size()], over);
}

}  // namespace ostlink::protocol
