// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/after_removal.hpp"

#include <fmt/format.h>

#include "protocol/terminal_text.hpp"

namespace ostlink {

std::vector<std::string> after_removal(const std::vector<RemovedKey>& keys, const std::vector<LeftOpen>& left,
                                       const sshd::AccountView& view, sshd::KeyQuery* query,
                                       const sys::Console& console) {
  std::vector<std::string> faults;
  bool warned = false;
  for (const auto& key : keys) {
    bool asked = false;
    bool admitted = false;
    if (query) {
      auto answer = query->ask(key.identity);
      if (answer) {
        asked = true;
        admitted = *answer == sshd::KeyAnswer::Admits;
        if (admitted) {
          faults.push_back(fmt::format("sshd still admits {} for {} after the removal", key.fingerprint,
                                       protocol::visible_controls(view.account)));
        }
      } else if (!warned) {
        warned = true;
        (void)console.write_err(fmt::format(
            "warning: could not ask sshd at {} whether it still admits the removed key ({})\n", query->where(),
            protocol::visible_controls(answer.error().text())));
      }
    }
    const auto still = [&](const std::string& through) {
      faults.push_back(fmt::format("{} may still log in through {}", key.fingerprint, through));
    };
    for (const auto& open : left) {
      if (open.fingerprint.empty() || open.fingerprint == key.fingerprint) still(open.through);
    }
    // sshd's answer covers the command: it runs it for the query as for a
    // login. Unasked, or admitted still, the command may be what prints it.
    if (view.authorized_keys_command && (!asked || admitted)) {
      still("AuthorizedKeysCommand " + protocol::visible_controls(*view.authorized_keys_command));
    }
    // A certificate for the key, signed by a trusted CA, is no line in any
    // file, and a query with the plain key cannot show it.
    if (view.trusted_user_ca_keys) {
      still("a certificate signed by a CA of TrustedUserCAKeys " +
            protocol::visible_controls(*view.trusted_user_ca_keys));
    }
  }
  return faults;
}

}  // namespace ostlink
