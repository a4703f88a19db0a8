// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The table `list` prints for people. Every field taken from the file is
// outside text.
#include "commands/key_table.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "commands/name_display.hpp"
#include "commands/name_twins.hpp"
#include "commands/row_limits.hpp"
#include "protocol/char_width.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"

namespace ostlink {
namespace {

constexpr size_t kWidth = 80;
constexpr size_t kDateWidth = 10;
constexpr std::string_view kCut = "\u2026";

// The bytes of a line as text: a byte that is no part of UTF-8 becomes
// "\xNN" and a TAB "\t", so that nothing of the line is lost from view.
std::string escaped_bytes(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::string_view before = text;
    const auto cp = protocol::next_code_point(text);
    if (!cp) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(before.front()));
    } else if (*cp == U'\t') {
      out += "\\t";
    } else {
      out += before.substr(0, before.size() - text.size());
    }
  }
  return out;
}

// A comment or reason as the terminal may show it: bad bytes escaped,
// control and invisible format characters dropped. Device names are shown
// in their normal form instead, quoted (commands/name_display.hpp).
std::string terminal_text(std::string_view text) {
  return protocol::terminal_label(escaped_bytes(text), std::numeric_limits<size_t>::max());
}

// Terminal columns, wide characters counting two; `text` is already cleaned.
size_t columns(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) n += static_cast<size_t>(protocol::column_width(protocol::next_code_point(text).value_or(U'?')));
  return n;
}

// At most `width` columns, padded; a cut is shown by "…" in the last one.
std::string cell(std::string_view text, size_t width, bool pad = true) {
  const size_t used = columns(text);
  if (used <= width) return pad ? std::string(text) + std::string(width - used, ' ') : std::string(text);
  std::string out = protocol::terminal_label(text, width - 1);
  out += kCut;
  return pad ? out + std::string(width - columns(out), ' ') : out;
}

// The short names ssh-keygen -l shows.
std::string short_type(std::string_view algorithm) {
  if (algorithm == "ssh-ed25519") return "ED25519";
  if (algorithm == "ssh-rsa") return "RSA";
  if (algorithm == "ssh-dss") return "DSA";
  if (algorithm.starts_with("ecdsa-sha2-")) return "ECDSA";
  if (algorithm == "sk-ssh-ed25519@openssh.com") return "ED25519-SK";
  if (algorithm == "sk-ecdsa-sha2-nistp256@openssh.com") return "ECDSA-SK";
  return terminal_text(algorithm);
}

std::string who(const KeyRow& row, size_t width) {
  if (row.record) return quoted_name(row.record->name, width);
  if (row.temporary && row.expired) return "[pairing credential, expired]";
  if (row.temporary && row.run_ended) return "[pairing credential, dead run]";
  if (row.temporary) return "[pairing credential, live]";
  const std::string comment = terminal_text(row.comment);
  return comment.empty() ? "-" : "(" + comment + ")";
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ",") + part;
  return out;
}

}  // namespace

// Two lines a key: the fingerprint never needs cutting, so it can be copied
// into `remove`.
KeyTable::KeyTable(size_t last_line, uint64_t now)
    : now_(now),
      indent_(std::max<size_t>(4, fmt::formatted_size("{}", last_line)) + 2),
      who_width_(kWidth - indent_ - 2 - kDateWidth - 2 - 20),
      options_width_(kWidth - indent_ - who_width_ - 2 - kDateWidth - 2) {}

void KeyTable::header(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "{:<{}}TYPE        FINGERPRINT\n", "LINE", indent_);
  fmt::format_to(std::back_inserter(out), "{:{}}{}  {}  OPTIONS\n", "", indent_,
                 cell("DEVICE (OR COMMENT)", who_width_), cell("ENROLLED", kDateWidth));
}

void KeyTable::row(const KeyRow& row, std::string& out, const SameName& same_name) const {
  fmt::format_to(std::back_inserter(out), "{:>{}}  ", row.line, indent_ - 2);
  if (!row.holds_key()) {
    out += cell("invalid: " + terminal_text(row.error), kWidth - indent_, false) + "\n";
    return;
  }
  const std::string date = row.record ? row.record->enrolled.substr(0, kDateWidth) : "-";
  const std::string options = row.options.empty() ? "-" : terminal_text(joined(row.options));
  fmt::format_to(std::back_inserter(out), "{}  {}\n{:{}}{}  {}  {}\n", cell(short_type(row.algorithm), 10),
                 row.fingerprint, "", indent_, cell(who(row, who_width_), who_width_), cell(date, kDateWidth),
                 cell(options, options_width_, false));
  // Outside any quotes, parentheses or brackets, so no name or comment can
  // draw this line itself.
  if (!same_name.empty()) {
    fmt::format_to(std::back_inserter(out), "{:{}}{}\n", "", indent_, same_name_note(same_name));
  }
  // What sshd keeps the key to, an expiry that has passed included (a
  // pairing credential says all of it in its own column).
  const std::string limits = row_limits_words(row, now_);
  if (!limits.empty()) {
    fmt::format_to(std::back_inserter(out), "{:{}}{}\n", "", indent_,
                   cell(terminal_text(limits), kWidth - indent_, false));
  }
  // sshd reads the key but lets nobody in with this line.
  const std::string why = !row.accepted()                                  ? terminal_text(row.refusal)
                          : row.expired && !row.temporary && !row.expiry ? std::string("expired")
                                                                          : std::string();
  if (!why.empty()) {
    fmt::format_to(std::back_inserter(out), "{:{}}{}\n", "", indent_,
                   cell("ignored by sshd: " + why, kWidth - indent_, false));
  }
}

std::string key_table(const std::vector<KeyRow>& rows, uint64_t now) {
  size_t last_line = 0;
  for (const auto& row : rows) last_line = std::max(last_line, row.line);
  const KeyTable table(last_line, now);
  std::string out;
  table.header(out);
  const auto twins = NameTwins::among(rows);
  for (const auto& row : rows) table.row(row, out, twins.of(row));
  return out;
}

}  // namespace ostlink
