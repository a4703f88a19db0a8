// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/account_view.hpp"

#include <pwd.h>

#include <vector>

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

// Until sshd itself and its configuration are asked: the built-in view for
// the account's home from the user database.
Result<AccountView> learn_account_view(const ViewRequest& request) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(request.account.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return message_error("no account named " + request.account + " in the user database");
  }
  AccountView view = default_account_view(request.account, found->pw_dir);
  if (request.port) view.port = *request.port;
  return view;
}

}  // namespace ostlink::sshd
