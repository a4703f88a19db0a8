// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd's pattern lists (match.c, addrmatch.c), as both its configuration and
// an authorized_keys from= read them: `*` and `?` wildcards, `!` negation,
// comma-separated lists, and address lists that take CIDR networks as well as
// wildcards, each mask read as the release reads it.
#include <optional>
#include <string_view>
#include <vector>

#include "keys/release_grammar.hpp"

namespace ostlink::keys {

// '*' any run of bytes, '?' exactly one; case-sensitive.
bool match_pattern(std::string_view text, std::string_view pattern);

// The pieces of a comma list, empty ones kept.
std::vector<std::string_view> split_commas(std::string_view list);

// 1 a positive hit, 0 none, -1 a negated hit (which wins at once). With
// `lower`, each sub-pattern is lowercased first; a sub-pattern of 1023 bytes
// or more makes the whole list not match, as in sshd.
int match_pattern_list(std::string_view text, std::string_view list, bool lower);

// The host name lowercased, then match_pattern_list with lowercasing.
int match_hostname(std::string_view host, std::string_view list);

// 1 a positive hit, 0 none, -1 a negated hit, -2 a list sshd refuses (an empty
// entry, a mask too long or with host bits set). Without an address the list
// is only checked. An address that does not parse matches nothing.
int addr_match_list(std::optional<std::string_view> address, std::string_view list, const ReleaseGrammar& grammar);

// Whether `entry` is an address or network, not a wildcard pattern.
bool is_address_entry(std::string_view entry);

}  // namespace ostlink::keys
