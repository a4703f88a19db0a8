#pragma once
// Changes to a file that land whole or not at all: an append that is cut back
// when it fails part-way, and a rewrite made beside the file and renamed over
// it, so a reader (sshd) only ever sees the old or the new complete file.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

// Writes `data` to a descriptor opened with O_APPEND and flushes it. When a
// write or the flush fails (a full disk, a file-size limit), the file is cut
// back to its size before the call, so no partial line is left behind, and
// the original error is returned.
std::expected<void, IoError> append_whole(int fd, std::string_view data);

// Gives the name of the next temporary file to try.
using TempNameSource = std::function<std::expected<std::string, IoError>()>;

// `prefix` followed by six random letters and digits.
std::expected<std::string, IoError> random_temp_name(std::string_view prefix = ".tmp");

// The temporary twins of `target` are named this prefix and six random
// letters and digits (".authorized_keys.ostlink-Ab12Cd"), so that a leftover
// can be told from anybody else's file.
std::string twin_prefix(const std::filesystem::path& target);

// Replaces `target` with `contents` and permission bits `mode`: temporary file
// in the same directory (exclusive, 0600), fchmod, write, fsync, rename, then
// fsync of the directory. The temporary file is removed on every failure; a
// name that keeps colliding ends in "too many temporary files exist". Without
// `next_name` the twin is named after twin_prefix.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name = {});

// Removes the twins of `target` that a rewrite killed before its rename left
// behind: only names of twin_prefix's shape that are regular files of ours,
// never a link. The caller holds the lock that every rewrite of `target`
// takes, so no twin in use can be among them. Returns how many were removed.
std::expected<size_t, IoError> remove_stale_twins(const std::filesystem::path& target);

}  // namespace ostlink::sys
