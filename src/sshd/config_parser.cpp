// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/config_parser.hpp"

#include <fmt/format.h>

namespace ostlink::sshd {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

// One step of sshd's word splitter over `text` from `pos`. Returns the word
// (possibly empty) and moves `pos` past the separators; `pos` becomes npos
// at the end. An open quote makes an error.
struct Splitter {
  std::string_view text;
  size_t pos = 0;
  bool failed = false;

  bool done() const { return pos == std::string_view::npos; }

  std::string next() {
    const size_t start = pos;
    const size_t stop = text.find_first_of(" \t\r\n\"=", start);
    if (stop == std::string_view::npos) {
      pos = std::string_view::npos;
      return std::string(text.substr(start));
    }
    if (text[stop] == '"') {
      const size_t close = text.find('"', stop + 1);
      if (close == std::string_view::npos) {
        failed = true;
        pos = std::string_view::npos;
        return {};
      }
      std::string word(text.substr(start, stop - start));
      word += text.substr(stop + 1, close - stop - 1);
      pos = skip_blanks(close + 1);
      return word;
    }
    std::string word(text.substr(start, stop - start));
    const bool at_equals = text[stop] == '=';
    pos = skip_blanks(stop + 1);
    if (!at_equals && pos < text.size() && text[pos] == '=') pos = skip_blanks(pos + 1);
    return word;
  }

  size_t skip_blanks(size_t from) const {
    const size_t p = text.find_first_not_of(kBlanks, from);
    return p == std::string_view::npos ? text.size() : p;
  }
};

// The shell-like splitter of 8.7 on: quotes of either kind, backslash before
// a quote, a backslash or (outside quotes) a blank; a `#` at a word's start
// ends the line.
std::optional<std::vector<std::string>> split_argv(std::string_view s) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t') {
      ++i;
      continue;
    }
    if (s[i] == '#') break;
    std::string arg;
    char quote = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '\\' && i + 1 < s.size() &&
          (s[i + 1] == '\'' || s[i + 1] == '"' || s[i + 1] == '\\' || (quote == 0 && s[i + 1] == ' '))) {
        arg += s[++i];
      } else if (quote == 0 && (c == ' ' || c == '\t')) {
        break;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        arg += c;
      }
    }
    if (quote != 0) return std::nullopt;
    args.push_back(std::move(arg));
  }
  return args;
}

// What sshd keeps of the file: each line from its first byte that is not a
// blank, up to a NUL (which also swallows the line's end, joining it to the
// next), then split at line feeds. Before 8.7 every line also ends at its
// first `#`, wherever it stands (inside quotes too).
std::vector<std::string> logical_lines(std::string_view bytes, bool cut_at_hash) {
  std::string kept;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(at, end - at);
    at = end;
    std::string cut;
    if (const size_t hash = line.find('#'); cut_at_hash && hash != std::string_view::npos) {
      cut = std::string(line.substr(0, hash)) + "\n";
      line = cut;
    }
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    const size_t nul = line.find('\0');
    kept += line.substr(0, nul);
  }
  std::vector<std::string> lines;
  size_t from = 0;
  for (;;) {
    const size_t nl = kept.find('\n', from);
    lines.push_back(kept.substr(from, nl - from));
    if (nl == std::string::npos) return lines;
    from = nl + 1;
  }
}

std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> split_words(std::string_view text) {
  Splitter split{text};
  split.pos = split.skip_blanks(0);
  if (split.pos >= text.size()) return std::vector<std::string>{};
  std::vector<std::string> words;
  while (!split.done() && split.pos < text.size()) {
    std::string word = split.next();
    if (split.failed) return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

Result<std::vector<ConfigLine>> parse_sshd_config(std::string_view bytes, keys::SshdRelease release) {
  const bool shell_quoting = !release.known() || release.at_least(8, 7);
  std::vector<ConfigLine> parsed;
  unsigned number = 0;
  for (std::string& text : logical_lines(bytes, !shell_quoting)) {
    ++number;
    // Trailing blanks go, and a form feed at the very end.
    constexpr std::string_view kTrailing = " \t\r\n\f";
    while (text.size() > 1 && kTrailing.find(text.back()) != std::string_view::npos) text.pop_back();
    Splitter split{text};
    std::string keyword = split.next();
    if (keyword.empty() && !split.done()) keyword = split.next();
    if (keyword.empty() || keyword.front() == '#') continue;
    if (split.done() || split.pos >= text.size()) {
      return message_error(fmt::format("line {}: no argument after keyword \"{}\"", number, keyword));
    }
    ConfigLine line{number, lowercase(keyword), {}, text.substr(split.pos)};
    auto args = shell_quoting ? split_argv(line.rest) : split_words(line.rest);
    if (!args) return message_error(fmt::format("line {}: invalid quotes", number));
    line.args = std::move(*args);
    parsed.push_back(std::move(line));
  }
  return parsed;
}

}  // namespace ostlink::sshd
