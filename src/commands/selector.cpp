// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/selector.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "commands/name_display.hpp"
#include "keys/fingerprint.hpp"
#include "keys/quick_key_pick.hpp"
#include "protocol/edit_distance.hpp"
#include "protocol/name_form.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"
#include "store/key_list.hpp"

namespace ostlink {
namespace {

constexpr std::string_view kPrefix = "SHA256:";
constexpr size_t kMinStart = 12;    // characters after "SHA256:" that may select
constexpr size_t kMinHintStart = 4;  // fewer would offer back every key
constexpr size_t kShownStart = 16;   // a start that tells keys apart, to type
constexpr size_t kShownColumns = 40;
constexpr size_t kMostHints = 10;     // a short start can be close to every key
constexpr size_t kMostTypoHints = 3;  // a typo is close to few keys, or it is no typo

bool is_base64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// A fingerprint's start long enough to select, but not a whole fingerprint.
bool is_start(std::string_view selector) {
  if (!selector.starts_with(kPrefix)) return false;
  const auto rest = selector.substr(kPrefix.size());
  return rest.size() >= kMinStart && std::ranges::all_of(rest, is_base64);
}

// Each key once, with the first line that holds it.
struct Hits {
  std::vector<std::string> fingerprints;
  std::vector<std::string> identities;
  std::vector<size_t> lines;

  void add(const KeyRow& row) {
    if (std::ranges::find(fingerprints, row.fingerprint) != fingerprints.end()) return;
    fingerprints.push_back(row.fingerprint);
    identities.push_back(row.identity);
    lines.push_back(row.line);
  }
  bool has(const std::string& fingerprint) const {
    return std::ranges::find(fingerprints, fingerprint) != fingerprints.end();
  }
};

std::string short_start(const std::string& fingerprint) { return fingerprint.substr(0, kPrefix.size() + kShownStart); }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<size_t> line_number(std::string_view text) {
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Why `row` may be what the person meant by `selector`, or nullopt.
struct Probe {
  std::string loose;                 // the selector's loose form
  std::string start;                 // lower case, without "SHA256:" in any case
  std::optional<size_t> line;

  explicit Probe(const std::string& selector) : loose(protocol::loose_form(selector)), line(line_number(selector)) {
    std::string_view s = selector;
    if (lower_ascii(s.substr(0, kPrefix.size())) == lower_ascii(kPrefix)) {
      s.remove_prefix(kPrefix.size());
      fingerprint_like = true;
    }
    start = lower_ascii(s);
  }

  std::optional<std::string> reason(const KeyRow& row) const {
    if (line && *line == row.line) return fmt::format("line {}", row.line);
    if (row.record && !loose.empty() && protocol::loose_form(row.record->name) == loose) {
      return fmt::format("line {}, recorded as {}", row.line, quoted_name(row.record->name, kShownColumns));
    }
    if (!row.comment.empty() && !loose.empty() && protocol::loose_form(row.comment) == loose) {
      const std::string comment = protocol::terminal_label(protocol::normal_text(row.comment), kShownColumns);
      return fmt::format("line {}, whose comment is ({}); a comment does not select", row.line, comment);
    }
    const std::string digits = lower_ascii(std::string_view(row.fingerprint).substr(kPrefix.size()));
    if (start.size() >= kMinHintStart && digits.starts_with(start)) {
      return fmt::format("line {}, whose fingerprint starts so", row.line);
    }
    return std::nullopt;
  }

  // A typo: a recorded name, or a start of a fingerprint as long as the one
  // typed, within a few edits of it.
  std::optional<std::string> typo(const KeyRow& row) const {
    if (row.record && is_typo(protocol::loose_form(row.record->name), loose)) {
      return fmt::format("line {}, recorded as {}", row.line, quoted_name(row.record->name, kShownColumns));
    }
    if (fingerprint_like && start.size() >= kMinStart) {
      const std::string digits = lower_ascii(std::string_view(row.fingerprint).substr(kPrefix.size()));
      if (is_typo(std::string_view(digits).substr(0, start.size()), start)) {
        return fmt::format("line {}, whose fingerprint is close to it", row.line);
      }
    }
    return std::nullopt;
  }

  // One edit in a short word, two in a longer one, and never more than a
  // third of it: "Pixle 8" is "Pixel 8", "Mac" is not "Max".
  static bool is_typo(std::string_view candidate, std::string_view typed) {
    if (typed.empty() || candidate == typed) return false;
    const size_t length = std::min(candidate.size(), typed.size());
    const size_t most = std::min<size_t>(length < 8 ? 1u : 2u, length / 3);
    return protocol::edit_distance_within(candidate, typed, most) <= most;
  }

  bool fingerprint_like = false;
};

}  // namespace

Result<ChosenKeys> chosen_keys(const PickedRowScan& rows, const std::string& selector) {
  std::optional<keys::Digest> digest;
  if (auto parsed = keys::parse_fingerprint(selector)) digest = *parsed;
  const bool whole = digest.has_value();
  const bool start = !whole && is_start(selector);
  // Computed once: a file can hold many thousand keys.
  const std::string name = protocol::device_display_name(selector);
  const bool by_name = !protocol::normal_name(selector).empty();
  // Only the lines that may hold what the selector names are read whole.
  keys::QuickKeyPick quick({.fingerprint = digest,
                            .fingerprint_start = start ? selector : std::string(),
                            .display_name = by_name ? std::optional(name) : std::nullopt});
  Hits by_fingerprint, named;
  size_t last_line = 0;
  const auto pick = [&](size_t number, std::string_view line) {
    if (is_row_line(line)) last_line = number;
    return quick.may_hold(line);
  };
  auto read = rows(pick, [&](const KeyRow& row) {
    if (!row.holds_key()) return true;
    if ((whole && row.fingerprint == selector) || (start && row.fingerprint.starts_with(selector))) {
      by_fingerprint.add(row);
    }
    if (by_name && row.record && protocol::device_display_name(row.record->name) == name) named.add(row);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  const std::string shown = protocol::visible_controls(selector);
  if (!by_fingerprint.fingerprints.empty()) {
    // A phone may have been named with another key's fingerprint before such
    // names were refused: which of the two is meant cannot be guessed.
    for (size_t i = 0; i < named.fingerprints.size(); ++i) {
      if (by_fingerprint.has(named.fingerprints[i])) continue;
      return message_error(fmt::format(
          "{} is the {} of line {} and the recorded name of line {}; give the start of the one you mean: {} "
          "(line {}) or {} (line {})",
          shown, whole ? "fingerprint" : "start of the fingerprint", by_fingerprint.lines[0], named.lines[i],
          short_start(by_fingerprint.fingerprints[0]), by_fingerprint.lines[0], short_start(named.fingerprints[i]),
          named.lines[i]));
    }
    if (start && by_fingerprint.fingerprints.size() > 1) {
      return message_error(fmt::format("{} is the start of {} fingerprints; give more of it", shown,
                                       by_fingerprint.fingerprints.size()));
    }
    return ChosenKeys{std::move(by_fingerprint.fingerprints), std::move(by_fingerprint.identities), last_line};
  }
  return ChosenKeys{std::move(named.fingerprints), std::move(named.identities), last_line};
}

Result<void> fingerprint_form(const std::string& selector) {
  if (!selector.starts_with(kPrefix) || is_start(selector)) return {};
  const auto rest = std::string_view(selector).substr(kPrefix.size());
  if (rest.size() < kMinStart && std::ranges::all_of(rest, is_base64)) {
    return message_error(fmt::format("{} is too short to select a key: give at least {} characters after {}, or "
                                     "the whole fingerprint",
                                     protocol::visible_controls(selector), kMinStart, kPrefix));
  }
  if (auto digest = keys::parse_fingerprint(selector); !digest) return std::unexpected(digest.error());
  return {};
}

Result<std::string> near_misses(const RowScan& rows, const std::string& selector, const std::string& options) {
  const Probe probe(selector);
  std::string out;
  size_t shown = 0, more = 0, typos = 0;
  auto read = rows([&](const KeyRow& row) {
    if (!row.holds_key()) return true;
    auto reason = probe.reason(row);
    if (!reason && typos < kMostTypoHints && (reason = probe.typo(row))) ++typos;
    if (!reason) return true;
    if (shown == kMostHints) {
      ++more;
      return true;
    }
    ++shown;
    fmt::format_to(std::back_inserter(out), "  {}:\n    ostlink remove {}{}\n", *reason, row.fingerprint, options);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  if (out.empty()) return out;
  if (more > 0) fmt::format_to(std::back_inserter(out), "  and {} more; ostlink list shows them all\n", more);
  return "No key is recorded under that name or fingerprint. Close to it:\n" + out;
}

}  // namespace ostlink
