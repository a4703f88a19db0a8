// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/temporary_line.hpp"

#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/expiry_time.hpp"
#include "credential/run_dir.hpp"

namespace ostlink::credential {
namespace {

struct Option {
  std::string_view name;
  std::optional<std::string> value;  // with sshd's one escape (\") undone
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits the options field the way sshd reads it: commas and white space
// outside double quotes end an option, and inside quotes only \" is an escape.
// Returns the options and what follows the field, or nullopt on a dangling
// quote.
std::optional<std::pair<std::vector<Option>, std::string_view>> split_options(std::string_view text) {
  std::vector<Option> options;
  size_t at = 0;
  for (;;) {
    const size_t start = at;
    while (at < text.size() && text[at] != ',' && text[at] != '=' && !is_blank(text[at])) ++at;
    Option option{text.substr(start, at - start), std::nullopt};
    if (at < text.size() && text[at] == '=') {
      if (++at >= text.size() || text[at] != '"') return std::nullopt;
      std::string value;
      for (++at;; ++at) {
        if (at >= text.size()) return std::nullopt;
        if (text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '"') {
          value += '"';
          ++at;
        } else if (text[at] == '"') {
          ++at;
          break;
        } else {
          value += text[at];
        }
      }
      option.value = std::move(value);
    }
    options.push_back(std::move(option));
    if (at < text.size() && text[at] == ',') {
      ++at;
      continue;
    }
    return std::pair{std::move(options), text.substr(at)};
  }
}

// One word of our own shell quoting: single-quoted runs and \' between them.
// Returns the word and the rest after it, or nullopt for anything else.
std::optional<std::pair<std::string, std::string_view>> unquote_word(std::string_view text) {
  std::string word;
  size_t at = 0;
  if (text.empty()) return std::nullopt;
  while (at < text.size() && text[at] != ' ') {
    if (text[at] == '\'') {
      const auto close = text.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (text.substr(at, 2) == "\\'") {
      word += '\'';
      at += 2;
    } else {
      return std::nullopt;
    }
  }
  return std::pair{std::move(word), text.substr(at)};
}

std::optional<std::filesystem::path> socket_of(std::string_view command) {
  constexpr std::string_view middle = " exchange --socket ";
  const auto program = unquote_word(command);
  if (!program || !program->second.starts_with(middle)) return std::nullopt;
  const auto socket = unquote_word(program->second.substr(middle.size()));
  if (!socket || !socket->second.empty()) return std::nullopt;
  return std::filesystem::path(socket->first);
}

}  // namespace

std::optional<TemporaryLine> read_temporary_line(std::string_view line) {
  while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  if (line.starts_with('#')) return std::nullopt;  // sshd skips it, and so do we
  // Every line of the file comes through here on each add: the cheap test first.
  if (!line.ends_with(kTemporaryMarker)) return std::nullopt;
  const std::string comment = std::string(" ") + std::string(kTemporaryKeyComment) + " " +
                              std::string(kTemporaryMarker);
  if (!line.ends_with(comment)) return std::nullopt;
  line.remove_suffix(comment.size());

  // What is left is "options type blob": the key's two fields are last.
  const auto blob_start = line.find_last_of(" \t");
  if (blob_start == std::string_view::npos) return std::nullopt;
  auto head = line.substr(0, blob_start);
  while (!head.empty() && is_blank(head.back())) head.remove_suffix(1);
  const auto type_start = head.find_last_of(" \t");
  // Only the whole shape serve writes is ours: anyone may give a key of
  // their own our comment, and such a line is theirs to keep.
  if (type_start == std::string_view::npos || head.substr(type_start + 1) != "ssh-ed25519") return std::nullopt;
  const auto split = split_options(head.substr(0, type_start));
  if (!split || split->second.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
  const auto& options = split->first;
  // "restrict" first, then the forced command and the expiry time (absent in
  // lines written before there were any), and nothing else.
  if (options.empty() || options.size() > 3 || options.front().name != "restrict" || options.front().value) {
    return std::nullopt;
  }
  const Option* command = nullptr;
  const Option* expiry = nullptr;
  for (size_t i = 1; i < options.size(); ++i) {
    const Option& option = options[i];
    if (option.name == "command" && option.value && command == nullptr) {
      command = &option;
    } else if (option.name == "expiry-time" && option.value && expiry == nullptr) {
      expiry = &option;
    } else {
      return std::nullopt;
    }
  }
  if (command == nullptr) return std::nullopt;
  TemporaryLine found;
  found.socket = socket_of(*command->value);
  if (!found.socket) return std::nullopt;
  if (expiry != nullptr) found.expiry = read_sshd_expiry_time(*expiry->value);
  return found;
}

CredentialState credential_state(const TemporaryLine& line, int64_t now) {
  // sshd still accepts the key during the second its expiry time names.
  if (line.expiry && *line.expiry < now) return CredentialState::Expired;
  if (line.socket && run_state(*line.socket) == RunState::Ended) return CredentialState::Ended;
  return CredentialState::Live;
}

}  // namespace ostlink::credential
