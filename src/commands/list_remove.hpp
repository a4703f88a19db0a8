// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `ostlink list` and `ostlink remove`: what the files sshd reads for the
// account let in, and taking a lost device out of every one of them again,
// with sshd's own word afterwards. The files themselves are the record;
// nothing else is kept.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "cli/cli.hpp"
#include "sys/console.hpp"

namespace ostlink {

Result<void> run_list(const ListArgs& args, const Environment& env, const sys::Console& console,
                      uint64_t now);
Result<void> run_remove(const RemoveArgs& args, const Environment& env, const sys::Console& console,
                        uint64_t now);

}  // namespace ostlink
