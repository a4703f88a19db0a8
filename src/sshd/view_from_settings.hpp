// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Settings (from `sshd -T` or from the configuration) made into the account
// view: the files expanded for the account, the other ways in, and the rules
// that refuse a key before any file is read.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "keys/sshd_release.hpp"
#include "sshd/account_view.hpp"
#include "sshd/sshd_settings.hpp"
#include "sys/account.hpp"

namespace ostlink::sshd {

// %h %u %U and %% as sshd expands an AuthorizedKeysFile entry; an error for
// any other escape or a `%` at the end, which sshd refuses too.
Result<std::string> expand_authorized_keys_entry(std::string_view entry, const sys::AccountEntry& account);

// `glob` gives the files a pattern names (from 10.0 an entry may be one);
// warnings go to the view.
AccountView view_from_settings(const SshdSettings& settings, const sys::AccountEntry& account,
                               keys::SshdRelease release,
                               const std::function<std::vector<std::filesystem::path>(const std::string&)>& glob);

}  // namespace ostlink::sshd
