// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What `remove --expired` takes: every line of a device ostlink enrolled
// that sshd now refuses because its expiry time has passed, and no other
// line of the same key (a newer one is the device paired again). An expired
// line ostlink did not enrol is someone's own; it stays, and is named.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "commands/selector.hpp"
#include "store/key_list.hpp"

namespace ostlink {

// A device's line sshd refuses for its expiry time alone.
bool is_expired_device(const KeyRow& row);

struct ExpiredDevices {
  ChosenKeys chosen;  // `only` picks the expired lines
  std::string kept;   // "Kept line 4 of PATH, expired too: ..." lines; empty: none
};

Result<ExpiredDevices> expired_devices(const std::vector<std::filesystem::path>& paths, uint64_t now);

}  // namespace ostlink
