// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd's pattern lists, as its configuration reads them: Match blocks and
// the algorithm lists both go through these, so a view that disagrees here
// disagrees everywhere. They are the ones an authorized_keys from= is read
// with; a configuration's address masks are read as from 9.1 on.
#include <optional>
#include <string_view>
#include <vector>

#include "keys/sshd_match.hpp"

namespace ostlink::sshd {

using keys::match_hostname;
using keys::match_pattern;
using keys::match_pattern_list;
using keys::split_commas;

// 1 a positive hit, 0 none, -1 a negated hit, -2 a list sshd refuses (an empty
// entry, a mask too long or with host bits set). Without an address the list
// is only checked. An address that does not parse matches nothing.
inline int addr_match_list(std::optional<std::string_view> address, std::string_view list) {
  return keys::addr_match_list(address, list, keys::ReleaseGrammar{.mask_strtonum = false});
}

}  // namespace ostlink::sshd
