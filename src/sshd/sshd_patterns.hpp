// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd's pattern lists, as its configuration reads them: `*` and `?`
// wildcards, `!` negation, comma-separated lists, and address lists that take
// CIDR networks as well as wildcards. Match blocks and the algorithm lists
// both go through these, so a view that disagrees here disagrees everywhere.
#include <optional>
#include <string_view>
#include <vector>

namespace ostlink::sshd {

// '*' any run of bytes, '?' exactly one; case-sensitive.
bool match_pattern(std::string_view text, std::string_view pattern);

// 1 a positive hit, 0 none, -1 a negated hit (which wins at once). With
// `lower`, each sub-pattern is lowercased first; a sub-pattern of 1023 bytes
// or more makes the whole list not match, as in sshd.
int match_pattern_list(std::string_view text, std::string_view list, bool lower);

// The host name lowercased, then match_pattern_list with lowercasing.
int match_hostname(std::string_view host, std::string_view list);

// 1 a positive hit, 0 none, -1 a negated hit, -2 a list sshd refuses (an empty
// entry, a mask too long or with host bits set). Without an address the list
// is only checked. An address that does not parse matches nothing.
int addr_match_list(std::optional<std::string_view> address, std::string_view list);

// The pieces of a comma list, empty ones kept.
std::vector<std::string_view> split_commas(std::string_view list);

}  // namespace ostlink::sshd
