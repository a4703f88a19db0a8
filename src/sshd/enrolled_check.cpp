// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/enrolled_check.hpp"

#include <fmt/format.h>

#include "protocol/terminal_text.hpp"

namespace ostlink::sshd {

// The verdict rests on `target` and `line` alone; `fingerprint` and `authorized_keys` only fill
// the message text.
std::optional<std::string> enrolled_key_warning(const KeyQuery::Target& target, std::string_view line,
                                                std::string_view fingerprint,
                                                const std::filesystem::path& authorized_keys) {
  // "type base64 comment": the query needs the first two.
  const auto type_end = line.find(' ');
  // For "ssh-ed25519 AAAA phone" type_end is 11 and key_end 16, so the query gets "ssh-ed25519
  // AAAA". Without a comment key_end is npos, and substr then takes the whole line.
  const auto key_end = type_end == std::string_view::npos ? type_end : line.find(' ', type_end + 1);
  const std::string_view identity = line.substr(0, key_end);
  const std::string_view type = line.substr(0, type_end);
  KeyQuery query(target);
  auto answer = query.ask(identity);
  // A query that fails proves nothing about the key, so it gets its own warning; nullopt is kept
  // for a definite yes.
  if (!answer) {
    return fmt::format("warning: could not ask sshd at {} whether it admits the enrolled key ({})\n", query.where(),
                       protocol::visible_controls(answer.error().text()));
  }
  // Any answer other than Admits falls through to the warning below, which can only list the
  // settings to check.
  if (*answer == KeyAnswer::Admits) return std::nullopt;
  return fmt::format(
      "warning: sshd at {} does not admit the enrolled key {} for {}; check that its AuthorizedKeysFile includes "
      "{}, that PubkeyAcceptedAlgorithms allows {}, that RequiredRSASize admits the key, and that StrictModes "
      "accepts the file and the directories above it (sshd's log says which one refused)\n",
      query.where(), fingerprint, protocol::visible_controls(target.account),
      protocol::visible_controls(authorized_keys.string()), protocol::visible_controls(type));
}

}  // namespace ostlink::sshd
