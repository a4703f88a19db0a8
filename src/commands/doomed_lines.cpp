// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/doomed_lines.hpp"

#include <algorithm>
#include <vector>

#include "commands/key_files.hpp"
#include "commands/key_table.hpp"
#include "keys/key_line.hpp"
#include "store/key_list.hpp"

namespace ostlink {

namespace fs = std::filesystem;

Result<Shown> show_doomed(const fs::path& path, uint64_t now, const ChosenKeys& chosen, const keys::SshdRules& rules,
                          const sys::Console& console, std::string_view heading, const RowNote& note) {
  const KeyTable table(chosen.lines, now);
  std::string out;
  LineDigest digest;
  Shown shown;
  Result<void> written;
  // Only the chosen keys' lines are read as rows: the quick comparison
  // settles every other line without parsing it.
  std::vector<keys::IdentityMatcher> matchers;
  for (const auto& identity : chosen.identities) {
    if (auto m = keys::IdentityMatcher::for_entry(identity)) matchers.push_back(std::move(*m));
  }
  LinePick pick;
  // An identity without a matcher would have its lines skipped unseen, so one failure leaves
  // `pick` empty: every line is then parsed and left to takes().
  if (matchers.size() == chosen.identities.size()) {
    pick = [&](size_t, std::string_view line) {
      return std::ranges::any_of(matchers, [&](const auto& m) { return m.matches(line); });
    };
  }
  auto read = for_each_file_row(path, now, std::nullopt, [&](const KeyRow& row) {
    if (takes(chosen, row)) {
      // The digest's count, not `out`, tells whether a row was shown yet: `out` is emptied on each
      // flush, and the heading would come again.
      if (digest.count() == 0) {
        out += heading;
        table.header(out);
      }
      table.row(row, out);
      if (note) out += note(row, table.indent());
      digest.add(row.text);
      // A recorded key keeps its name and no comment. same_entry ignores comments, so two
      // unrecorded lines of one key, commented "a" and "b", leave one entry with "a".
      LoggedKey key{row.algorithm, row.fingerprint,
                    row.record ? std::optional<std::string>(row.record->name) : std::nullopt,
                    row.record ? std::string() : row.comment};
      if (shown.keys.size() < kMostLoggedKeys &&
          std::ranges::none_of(shown.keys, [&](const LoggedKey& k) { return k.same_entry(key); })) {
        shown.keys.push_back(std::move(key));
      }
    }
    // Flushing past 64 KiB bounds the memory a long listing takes. A failed write returns false
    // below, which ends the walk without a read error, so `written` is checked on its own
    // afterwards.
    if (out.size() > 64 * 1024) {
      written = console.write_out(out);
      out.clear();
    }
    return written.has_value();
  }, rules, pick);
  if (!read) return std::unexpected(read.error());
  if (written) written = console.write_out(out);
  if (!written) return std::unexpected(written.error());
  shown.lines = digest.count();
  shown.digest = digest.finish();
  return shown;
}

}  // namespace ostlink
