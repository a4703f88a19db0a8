// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The limits sshd keeps a listed key to (expiry, from=, a terminal only), as
// the table and the JSON of `list` show them. A pairing credential's own
// limits are its nature, said by its mark; a line sshd refuses outright
// limits nothing.
#include <cstdint>
#include <string>

#include "keys/device_limits.hpp"
#include "store/key_list.hpp"

namespace ostlink {

keys::LineLimits row_limits(const KeyRow& row);

// "expires in 6 days; from 192.0.2.0/24; terminal only"; raw text from the
// file, for the sanitizer.
std::string row_limits_words(const KeyRow& row, uint64_t now);

}  // namespace ostlink
