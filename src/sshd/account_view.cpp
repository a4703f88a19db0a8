// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/account_view.hpp"

namespace ostlink::sshd {

AccountView default_account_view(std::string account, std::filesystem::path home, keys::SshdRelease release) {
  AccountView view;
  view.account = std::move(account);
  view.home = std::move(home);
  // sshd's built-in AuthorizedKeysFile, in every release.
  view.files = {view.home / ".ssh/authorized_keys", view.home / ".ssh/authorized_keys2"};
  view.rules.release = release;
  if (release.known() && !release.at_least(9, 1)) view.rules.required_rsa_size = 0;
  view.source = "the built-in defaults of " + release.text();
  return view;
}

}  // namespace ostlink::sshd
