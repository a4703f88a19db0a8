// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// An edit made in place to the old file after a rewrite compared it for the
// last time is in no file anybody reads once the new file is in place: it is
// made again, over the new file, where that undoes nobody else's change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/shared_rewrite.hpp"

namespace ostlink {

// A line as the drop rule sees it: without its line feed and the carriage
// returns before it.
using DropRule = std::function<bool(std::string_view body)>;

// A line the rewrite left out: where it began in the old file, and its bytes
// with its line ending.
struct DroppedLine {
  uint64_t offset = 0;
  std::string text;
};

// After a commit whose old file was changed in place once it had been
// compared for the last time (an editor that had it open wrote on), the new
// file lacks that change. This makes the change again from the old file as
// it is now: its first read_length bytes without the lines `drops` picks,
// then all the new file gained since the rename, committed as above. Only
// while the old file still holds at least what was read with the lines
// where they were (an edit of the same length), and while the new file
// still starts with what the twin was made of (the `dropped` lines put back
// where they were, it is the old file as first read): an edit of the new
// file would be undone. nullopt otherwise, and when the new file is no
// longer at the path.
std::expected<std::optional<AfterRename>, CommitRefused> redo_from_old(const std::filesystem::path& target,
                                                                       AfterRename& after, const DropRule& drops,
                                                                       std::span<const DroppedLine> dropped);

}  // namespace ostlink
