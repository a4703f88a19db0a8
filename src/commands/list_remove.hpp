// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `ostlink list` and `ostlink remove`: what authorized_keys lets in, and taking
// a lost device out again. authorized_keys itself is the record; nothing else
// is kept.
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
