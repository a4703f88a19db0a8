// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/late_edits.hpp"

#include <algorithm>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/atomic_file.hpp"
#include "sys/fd.hpp"
#include "sys/line_reader.hpp"

namespace ostlink {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::unexpected<CommitRefused> failed(const sys::IoError& error) { return std::unexpected(CommitRefused{false, error}); }

}  // namespace

std::expected<std::optional<AfterRename>, CommitRefused> redo_from_old(const std::filesystem::path& target,
                                                                       AfterRename& after, const DropRule& drops,
                                                                       std::span<const DroppedLine> dropped) {
  if (!after.old_file || after.replaced) return std::nullopt;
  auto now = sys::open(target.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!now) return std::nullopt;
  auto now_file = sys::fstat(now->get());
  if (!now_file || !same_file(*now_file, after.new_file)) return std::nullopt;
  auto old_now = sys::fstat(after.old_file.get());
  if (!old_now || static_cast<uint64_t>(old_now->st_size) < after.seen_length) return std::nullopt;
  auto rewrite = sys::Rewrite::begin(target, now_file->st_mode & 07777);
  if (!rewrite) return failed(rewrite.error());
  const auto body_of = [](std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    while (text.ends_with('\r')) text.remove_suffix(1);
    return text;
  };
  // The old file's lines as they are now, up to where the first read ended:
  // there the twin ended too, maybe in half a line, whose rest came later
  // and is in the new file.
  {
    sys::LineReader lines(after.old_file.get(), std::numeric_limits<size_t>::max());
    for (;;) {
      auto line = lines.next();
      if (!line) return failed(line.error());
      if (!*line || lines.offset() >= after.read_length) break;
      const std::string_view text =
          std::string_view(**line).substr(0, static_cast<size_t>(after.read_length - lines.offset()));
      if (drops(body_of(text))) continue;
      if (auto r = rewrite->write(text); !r) return failed(r.error());
    }
  }
  // Then everything the new file holds past what the first twin was made of.
  // Meanwhile the old file as first read is made again from what the twin
  // was made of, the dropped lines put back: anything else means the new
  // file was changed there. Past it, lines carried and others' appends may
  // come in any order.
  ReadRecord read_now;
  ReadRecord as_first_read;
  size_t next_dropped = 0;
  const auto put_back_dropped = [&] {
    while (next_dropped < dropped.size() && dropped[next_dropped].offset == as_first_read.length()) {
      as_first_read.add(dropped[next_dropped++].text);
    }
  };
  sys::LineReader lines(now->get(), std::numeric_limits<size_t>::max());
  for (;;) {
    auto line = lines.next();
    if (!line) return failed(line.error());
    if (!*line) break;
    const std::string_view text = **line;
    read_now.add(text);
    // A line across the end of what the twin was made of is half a line
    // finished later.
    const size_t made = lines.offset() >= after.made_length
                            ? 0
                            : static_cast<size_t>(std::min<uint64_t>(text.size(), after.made_length - lines.offset()));
    if (made > 0) {
      put_back_dropped();
      as_first_read.add(text.substr(0, made));
    }
    if (made < text.size()) {
      if (auto r = rewrite->write(text.substr(made)); !r) return failed(r.error());
    }
  }
  put_back_dropped();
  if (read_now.length() < after.made_length || as_first_read.length() != after.read_length) return std::nullopt;
  if (!after.read_digest || as_first_read.digest().value() != after.read_digest) return std::nullopt;
  auto again = commit_among_writers(*rewrite, std::move(*now), read_now);
  if (!again) return std::unexpected(again.error());
  return std::optional<AfterRename>(std::move(*again));
}

}  // namespace ostlink
