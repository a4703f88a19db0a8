// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/sshd_test_output.hpp"

#include <string>
#include <vector>

namespace ostlink::sshd {
namespace {

// Turns "keyword value" lines into an SshdSettings marked as coming from sshd itself. The parser
// cuts one line at a time off the front of the output, splits it at its first space and files the
// value by keyword. Ports and listen addresses add up; for other keywords the first value met
// stays, either whole or split on blanks by words().
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\r", at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(text.size(), text.find_first_of(" \t\r", start));
    out.emplace_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

}  // namespace

SshdSettings parse_sshd_test_output(std::string_view output) {
  SshdSettings settings;
  settings.from_sshd = true;
  while (!output.empty()) {
    const size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // A last line without a newline takes all that is left, so the loop still ends.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) continue;
    std::string keyword(line.substr(0, space));
    const std::string_view rest = line.substr(space + 1);
    // The older keyword is folded into the newer one, the only name view_from_settings looks up.
    if (keyword == "pubkeyacceptedkeytypes") keyword = "pubkeyacceptedalgorithms";
    if (keyword == "port") {
      settings.ports.emplace_back(rest);
    } else if (keyword == "listenaddress") {
      settings.listen_addresses.emplace_back(rest);
    } else if (keyword == "authorizedkeyscommand" || keyword == "authorizedkeyscommanduser" ||
               keyword == "trustedusercakeys" || keyword == "revokedkeys") {
      // One value each, printed whole: a space is part of it.
      settings.values.try_emplace(keyword, std::vector<std::string>{std::string(rest)});
    } else {
      // A value of blanks alone is stored as an empty list, which value_of in
      // view_from_settings.cpp treats as unset.
      settings.values.try_emplace(keyword, words(rest));
    }
  }
  return settings;
}

}  // namespace ostlink::sshd
