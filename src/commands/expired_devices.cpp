// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/expired_devices.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/key_files.hpp"
#include "protocol/terminal_text.hpp"

namespace ostlink {

bool is_expired_device(const KeyRow& row) { return row.record && row.accepted() && row.expired; }

Result<ExpiredDevices> expired_devices(const std::vector<std::filesystem::path>& paths, uint64_t now) {
  ExpiredDevices found;
  found.chosen.only = is_expired_device;
  for (const auto& path : paths) {
    std::vector<size_t> foreign;
    auto read = for_each_file_row(path, now, std::nullopt, [&](const KeyRow& row) {
      // Raised by every row, taken or not, so it ends as the highest row number over all the
      // files.
      found.chosen.lines = std::max(found.chosen.lines, row.line);
      if (is_expired_device(row)) {
        // A key expired on two lines, or in two files, is chosen once; identities and fingerprints
        // grow together, so equal indexes name the same key.
        if (std::ranges::find(found.chosen.identities, row.identity) == found.chosen.identities.end()) {
          found.chosen.identities.push_back(row.identity);
          found.chosen.fingerprints.push_back(row.fingerprint);
        }
      } else if (row.accepted() && !row.temporary && row.expired) {
        // A record would have passed the test above, so this accepted, expired line has none.
        foreign.push_back(row.line);
      }
      return true;
    });
    if (!read) return std::unexpected(read.error());
    if (foreign.empty()) continue;
    std::string numbers;
    for (size_t n : foreign) numbers += fmt::format("{}{}", numbers.empty() ? "" : ", ", n);
    const bool one = foreign.size() == 1;
    found.kept += fmt::format("Kept {} {} of {}, expired too: ostlink did not enrol {}.\n", one ? "line" : "lines",
                              numbers, protocol::visible_controls(path.string()), one ? "it" : "them");
  }
  return found;
}

}  // namespace ostlink
