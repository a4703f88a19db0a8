// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd_config split into lines the way sshd splits it: leading blanks and a
// NUL byte end what is read of a line, `#` comments, a keyword and its
// arguments separated by blanks or one `=`, and the release's quoting (from
// 8.7 quotes and backslash escapes as a shell reads them, with a trailing
// `#` comment; before, plain double quotes, and a `#` anywhere ends the line).
// Bytes in, lines out: no path and no file here, so it is tested on strings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "keys/sshd_release.hpp"

namespace ostlink::sshd {

struct ConfigLine {
  unsigned number = 0;            // 1-based, as sshd counts
  std::string keyword;            // lowercased: keywords are case-insensitive
  std::vector<std::string> args;  // unquoted, as the release reads them
  std::string rest;               // the text after the keyword, for commands and Match
};

// An error is a line sshd refuses ("line 4: invalid quotes"); sshd then
// refuses the whole file, so one is enough.
Result<std::vector<ConfigLine>> parse_sshd_config(std::string_view bytes, keys::SshdRelease release);

// sshd's own splitter for Match criteria and old-release values: blanks or
// one `=` separate, a double-quoted part is taken whole. nullopt: a quote
// left open.
std::optional<std::vector<std::string>> split_words(std::string_view text);

}  // namespace ostlink::sshd
